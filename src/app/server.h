// The app folder owns the process: main, the start-up sequence and the route table; every other
// folder is a library it wires together.
//
// The service's start-up sequence: settings and loggers, the router with its global middlewares,
// the managers in their fixed order (each may start a background task), the route table, and
// serving until the process is killed.
#pragma once

#include "core/settings.h"

namespace semsearch::app {

// Runs the start-up sequence and serves. Ends the process itself, without waiting for
// background tasks: status 1 when serving could not start, 2 (or 1, fatal steps) when start-up
// aborts.
int Run(const Settings& settings);

}  // namespace semsearch::app

// The service's start-up sequence: settings and loggers, the router with its global middlewares,
// the managers in their fixed order (each may start a background task), the route table, and
// serving until the process is killed.
#pragma once

#include "core/settings.h"

namespace semsearch::app {

// Runs the start-up sequence and serves. Returns only when serving could not start, with the
// process exit status to use; failures that abort start-up end the process themselves.
int Run(const Settings& settings);

}  // namespace semsearch::app

// The two shared error replies. Both log "Error:  <message>" through the standard logger and stop
// the remaining handlers of the request.
#pragma once

#include "core/result.h"
#include "http/router.h"

namespace semsearch::http {

// 400 with the JSON object {"err": "<message>"}.
void Err400(Context& c, const Error& error);
// 400 with the plain-text message as the whole body.
void Err400Text(Context& c, const Error& error);

}  // namespace semsearch::http

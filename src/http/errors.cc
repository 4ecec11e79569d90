/*
 * Sends the two shared 400 replies, aborting the request before writing either the JSON {"err":
 * ...} form or the plain-text form.
 */
#include "http/errors.h"

#include "core/log.h"

namespace semsearch::http {

void Err400(Context& c, const Error& error) {
  logging::Std("Error:  " + error.message());
  c.Abort();
  nlohmann::ordered_json body;
  body["err"] = error.message();
  c.JSON(400, body);
}

void Err400Text(Context& c, const Error& error) {
  logging::Std("Error:  " + error.message());
  c.Abort();
  c.String(400, error.message());
}

}  // namespace semsearch::http

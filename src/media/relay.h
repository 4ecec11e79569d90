// Passing a service's answer on to the caller as it arrives.
#pragma once

#include <memory>
#include <string>

#include "http/http_client.h"
#include "http/router.h"

namespace semsearch::media {

// Reads the first piece of `answer` (blocking until it arrives); "" when the body is empty.
Result<std::string> ReadFirstChunk(http::ResponseStream& answer);

// Replies with `status` and a body that is `first` followed by the rest of `answer`, copied as it
// arrives after the handler returns. None of the answer's headers are passed on; the content type
// is judged from the first bytes (plain text or binary). A read or write failure ends the reply
// where it broke. The stream is closed when the reply is done.
void RelayAnswer(http::Context& c, std::shared_ptr<http::ResponseStream> answer, std::string first,
                 int status = 200);

}  // namespace semsearch::media

// Checking a caller-given URL before it is fetched.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace semsearch::media {

// Parses `raw` as an absolute or relative URL reference and returns its scheme in lower case
// ("" when it has none). Failures read `parse "<raw>": <reason>`, e.g. "missing protocol scheme",
// "invalid port \":x\" after host", "invalid URL escape \"%zz\"",
// "net/url: invalid control character in URL".
Result<std::string> ParseUrlScheme(std::string_view raw);

// `text` quoted the way the error texts quote URLs: in double quotes, with quotes, backslashes,
// control bytes and invalid UTF-8 escaped.
std::string QuoteText(std::string_view text);

// The URL in the form sent on the wire: bytes that may not appear in a request line (blanks and
// non-ASCII) percent-encoded, everything else unchanged. The fragment is dropped.
std::string WireUrl(std::string_view raw);

}  // namespace semsearch::media

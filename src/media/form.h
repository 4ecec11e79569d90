// Binding a request's form into string fields.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "http/router.h"
#include "media/json_body.h"

namespace semsearch::media {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Decodes "a=1&b=x+y%21" in order ('+' is a blank). A bad escape fails with
// `invalid URL escape "%zz"`, a ';' with "invalid semicolon separator in query".
Result<FormValues> ParseUrlEncoded(std::string_view text);

// Binds the request's form over `fields`: the body's values (URL-encoded or multipart; file parts
// are skipped), then the URL query's. A key that is present replaces the field's value, even with
// an empty value; an absent key keeps it; the first value of a key wins. Bodies of other kinds are
// not read. Form values beyond 10 MB in all fail the binding.
Status BindForm(http::Context& c, const std::vector<StringField>& fields);

}  // namespace semsearch::media

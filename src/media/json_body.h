// JSON request bodies with string fields, and the JSON text written to the services behind the
// proxies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace semsearch::media {

// One string field of a request record: its JSON key and where the value goes.
struct StringField {
  std::string_view key;
  std::string* value;
};

// Decodes a JSON object into `fields`. Keys match exactly or, failing that, without regard to
// case; unknown keys and null values are ignored; a later duplicate key wins. `type_name` names the
// record in error texts ("json: cannot unmarshal number into Go struct field Req.text of type
// string"). An empty body fails with "EOF".
Status BindJson(std::string_view body, std::string_view type_name,
                const std::vector<StringField>& fields);

// A JSON string literal (with the quotes) in the form the services expect: UTF-8 kept as it is,
// '<', '>' and '&' written as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, control
// characters escaped and invalid UTF-8 replaced by U+FFFD.
std::string JsonString(std::string_view text);

}  // namespace semsearch::media

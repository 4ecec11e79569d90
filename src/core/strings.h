// Small text helpers shared by every module: ASCII case folding, whitespace trimming and the
// hexadecimal MD5 digest used for derived file names.
#pragma once

#include <string>
#include <string_view>

namespace semsearch {

// `s` with ASCII letters in lower case; other bytes unchanged.
std::string Lower(std::string_view s);

// `s` without leading and trailing whitespace (as std::isspace in the "C" locale).
std::string Trim(std::string_view s);

// Lower-case hexadecimal MD5 of `text`.
std::string Md5Hex(std::string_view text);

}  // namespace semsearch

// Lexical path helpers with the semantics of a POSIX path cleaner: no file system access.
#pragma once

#include <string>
#include <string_view>

namespace semsearch {

// The shortest lexically equivalent path: repeated separators collapse, "." elements go, ".."
// removes the element before it (and is dropped at the root of an absolute path); "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins two elements with one separator and cleans the result; an empty element is skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// The last element of a cleaned path ("/" for the root, "." for an empty path).
std::string BaseName(std::string_view path);

// The extension of the last element including its dot ("" when there is none).
std::string Extension(std::string_view path);

}  // namespace semsearch

// Pure helpers of the indexing pipeline: the cleaning of chunk texts before they are stored.
#pragma once

#include <string>
#include <string_view>

namespace semsearch::embedding {

// The text made safe for a text column: NUL bytes removed, invalid UTF-8 bytes replaced by
// U+FFFD, Latin-1 control characters dropped except tab, line feed and carriage return.
std::string CleanTextForDatabase(std::string_view text);

// The text made storable without changing what can be kept: NUL bytes removed, each byte that is
// not part of a valid UTF-8 sequence replaced by U+FFFD, everything else (the rest after a NUL
// included) as it was. For texts from outside (service replies, error texts) before they are
// written to a text column.
std::string ValidUtf8(std::string_view text);

}  // namespace semsearch::embedding

// The system's extension-to-MIME table (/etc/mime.types, from the media-types package).
#pragma once

#include <string>
#include <string_view>

namespace semsearch {

// MIME type for an extension such as ".pdf" (case-insensitive, leading dot optional); "" when
// unknown. The table is read once, on first use.
std::string MimeTypeByExtension(std::string_view extension);

}  // namespace semsearch

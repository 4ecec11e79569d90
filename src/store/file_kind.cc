/*
 * Maps file extensions to FileKind through one table built from the four extension lists of
 * records.h, and derives from a kind its log name and its ladder steps. Lookups and
 * SupportedExtensionKinds both read that one table, so they agree. An extension in no list is
 * kUnsupported.
 */
#include "store/file_kind.h"

#include <algorithm>
#include <map>

#include "core/path.h"
#include "core/strings.h"
#include "store/records.h"

namespace semsearch::store {
namespace {

bool Listed(const std::vector<std::string>& list, const std::string& ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// The kinds of the extensions in the lists of records.h.
const std::map<std::string, FileKind, std::less<>>& KindTable() {
  // Built on the first call; later calls return the same map.
  static const auto table = [] {
    std::map<std::string, FileKind, std::less<>> t;
    for (const auto* list : {&OfficeExtensions, &TextExtensions, &ImageExtensions, &VideoExtensions}) {
      for (const std::string& ext : *list) {
        const bool office = Listed(OfficeExtensions, ext);
        // The checks run in this order: ".pdf", then office-and-text as rich text, then office,
        // image and video. An extension found only in the text list keeps kText; for example
        // ".rtf", listed as office and text, becomes kRichText.
        FileKind kind = FileKind::kText;
        if (ext == ".pdf") {
          kind = FileKind::kPdf;
        } else if (office && Listed(TextExtensions, ext)) {
          kind = FileKind::kRichText;
        } else if (office) {
          kind = FileKind::kOfficeDocument;
        } else if (Listed(ImageExtensions, ext)) {
          kind = FileKind::kImage;
        } else if (Listed(VideoExtensions, ext)) {
          kind = FileKind::kVideo;
        }
        // emplace keeps the first entry. A duplicate would get the same kind anyway, since the
        // kind depends on the extension alone.
        t.emplace(ext, kind);
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

FileKind FileKindOfExtension(std::string_view ext) {
  const auto& table = KindTable();
  // The transparent std::less<> lets find take the string_view without building a std::string.
  auto it = table.find(ext);
  return it == table.end() ? FileKind::kUnsupported : it->second;
}

FileKind FileKindOfPath(std::string_view path) {
  // For example, "Docs/Report.PDF" gives ".PDF", which is lowered to ".pdf" and looked up as kPdf.
  return FileKindOfExtension(Lower(Extension(path)));
}

const char* FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::kUnsupported: return "unsupported";
    case FileKind::kPdf: return "pdf";
    case FileKind::kOfficeDocument: return "office";
    case FileKind::kRichText: return "rich text";
    case FileKind::kText: return "text";
    case FileKind::kImage: return "image";
    case FileKind::kVideo: return "video";
  }
  // Reached only for a value outside the enumerators.
  return "unsupported";
}

KindSteps KindStepsOf(FileKind kind) {
  KindSteps s;
  s.office = kind == FileKind::kPdf || kind == FileKind::kOfficeDocument ||
             kind == FileKind::kRichText;
  s.text = kind == FileKind::kText || kind == FileKind::kRichText;
  s.image = kind == FileKind::kImage;
  s.video = kind == FileKind::kVideo;
  return s;
}

const std::vector<ExtensionKind>& SupportedExtensionKinds() {
  static const auto all = [] {
    std::vector<ExtensionKind> v;
    // Map order keeps the list ascending by extension, with duplicates collapsed.
    for (const auto& [ext, kind] : KindTable()) v.push_back({ext, kind});
    return v;
  }();
  return all;
}

}  // namespace semsearch::store

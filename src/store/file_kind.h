// The kind of a catalogued file: which model service processes it, which kind steps of the
// scheduler's ladder choose it while it is new, and whether the progress report counts it as
// skipped. It is decided by the file's extension alone (the last one of its name, in lower case,
// as the catalogue stores it); the sniffed MIME type decides nothing.
//
//   FileKind kind = FileKindOfPath("Docs/Report.PDF");     // FileKind::kPdf
//   KindSteps steps = KindStepsOf(kind);                  // {office}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace semsearch::store {

enum class FileKind {
  kUnsupported,     // no model service takes it
  kPdf,             // an office document whose scan may be deferred
  kOfficeDocument,  // the other office formats, read by the text service
  kRichText,        // ".rtf": an office document that also counts as text
  kText,            // plain and marked-up text, read by the text service
  kImage,
  kVideo,
};

// The kind of a stored extension (".pdf": with the dot, lower case, compared exactly).
FileKind FileKindOfExtension(std::string_view ext);
// The kind of the extension of the last element of `path`, in any letter case.
FileKind FileKindOfPath(std::string_view path);

// "pdf", "office", "rich text", "text", "image", "video" or "unsupported", for logs.
const char* FileKindName(FileKind kind);

// Which of the ladder's kind steps choose a new file of a kind. A kind no step chooses is
// unsupported, and the progress report counts such a new file as skipped.
struct KindSteps {
  bool office = false;
  bool text = false;
  bool image = false;
  bool video = false;
  bool operator==(const KindSteps&) const = default;
};
KindSteps KindStepsOf(FileKind kind);

// Every extension whose kind is not kUnsupported, in ascending order, with its kind.
struct ExtensionKind {
  std::string ext;
  FileKind kind;
};
const std::vector<ExtensionKind>& SupportedExtensionKinds();

}  // namespace semsearch::store

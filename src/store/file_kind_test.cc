/*
 * Checks that a path's kind follows its last extension in any letter case, and that stored
 * extensions match only in their exact form. Also checks that each listed extension's ladder steps
 * equal its memberships in the four records.h lists. The lists are read directly, so only the
 * fixed counts need changing when they grow.
 */
#include "store/file_kind.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/records.h"

namespace semsearch::store {
namespace {

// The cases cover an upper-case extension, a multi-dot name, a name without extension, a
// leading-dot name and a trailing dot. "a.pdf.txt" is text because only the last extension counts.
TEST(FileKindTest, ByTheLastExtensionInAnyLetterCase) {
  struct Case {
    const char* path;
    FileKind want;
  } cases[] = {
      {"/h/u/Photo.JPG", FileKind::kImage},          {"/h/u/archive.tar.gz", FileKind::kUnsupported},
      {"/h/u/dir.d/README", FileKind::kUnsupported}, {"/h/u/a.pdf", FileKind::kPdf},
      {"/h/u/a.PDF", FileKind::kPdf},                {"/h/u/a.docx", FileKind::kOfficeDocument},
      {"/h/u/a.rtf", FileKind::kRichText},           {"/h/u/a.txt", FileKind::kText},
      {"/h/u/a.mp4", FileKind::kVideo},              {"/h/u/a.MKV", FileKind::kVideo},
      {"/h/u/a.mp3", FileKind::kUnsupported},        {"/h/u/a.flac", FileKind::kUnsupported},
      {"/h/u/a.xlsx", FileKind::kUnsupported},       {"/h/u/.bashrc", FileKind::kUnsupported},
      {"/h/u/a.", FileKind::kUnsupported},           {"noext", FileKind::kUnsupported},
      {"/h/u/a.heic", FileKind::kImage},             {"/h/u/x.yaml", FileKind::kText},
      {"Docs/a.key", FileKind::kOfficeDocument},     {"a.svg", FileKind::kImage},
      {"a.csv", FileKind::kText},                    {"a.pdf.txt", FileKind::kText},
  };
  for (const auto& c : cases) {
    // Comparing names rather than enum values makes a failure print readable kinds, and the
    // streamed path names the failing case.
    EXPECT_EQ(FileKindName(FileKindOfPath(c.path)), std::string(FileKindName(c.want))) << c.path;
  }
}

TEST(FileKindTest, StoredExtensionsAreComparedExactly) {
  EXPECT_EQ(FileKindOfExtension(".pdf"), FileKind::kPdf);
  // No lowering happens and no dot is added, so only the exact form ".pdf" matches; an empty
  // string matches nothing.
  EXPECT_EQ(FileKindOfExtension(".PDF"), FileKind::kUnsupported);
  EXPECT_EQ(FileKindOfExtension("pdf"), FileKind::kUnsupported);
  EXPECT_EQ(FileKindOfExtension(""), FileKind::kUnsupported);
}

// The kind steps of every extension are its memberships in the four lists, so the ladder and the
// progress figures choose and count exactly by the lists.
TEST(FileKindTest, KindStepsFollowTheExtensionLists) {
  auto listed = [](const std::vector<std::string>& l, const std::string& e) {
    return std::find(l.begin(), l.end(), e) != l.end();
  };
  // Counts list entries including duplicates, so 73 is the sum of the four list lengths.
  size_t listed_exts = 0;
  for (const auto* l : {&OfficeExtensions, &TextExtensions, &ImageExtensions, &VideoExtensions}) {
    for (const auto& e : *l) {
      const KindSteps want{listed(OfficeExtensions, e), listed(TextExtensions, e),
                           listed(ImageExtensions, e), listed(VideoExtensions, e)};
      EXPECT_TRUE(KindStepsOf(FileKindOfExtension(e)) == want) << e;
      ++listed_exts;
    }
  }
  EXPECT_EQ(listed_exts, 73u);
  // Two duplicates in the text list and ".rtf" in two lists.
  EXPECT_EQ(SupportedExtensionKinds().size(), 70u);
  // Every table entry must be supported and must look up to its own kind.
  for (const auto& [ext, kind] : SupportedExtensionKinds()) {
    EXPECT_NE(kind, FileKind::kUnsupported) << ext;
    EXPECT_EQ(FileKindOfExtension(ext), kind) << ext;
  }
  // Spot checks: unsupported takes no step, rich text takes office and text, and pdf takes office
  // only.
  EXPECT_TRUE(KindStepsOf(FileKind::kUnsupported) == KindSteps{});
  EXPECT_TRUE(KindStepsOf(FileKind::kRichText) == (KindSteps{true, true, false, false}));
  EXPECT_TRUE(KindStepsOf(FileKind::kPdf) == (KindSteps{true, false, false, false}));
}

}  // namespace
}  // namespace semsearch::store

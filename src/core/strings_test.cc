/*
 * Table tests for Lower and Trim, one expected output per input, and two fixed MD5 digests
 * checking the lower-case hexadecimal form.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

namespace semsearch {
namespace {

TEST(StringsTest, LowerFoldsOnlyAsciiLetters) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"ABC.Pdf", "abc.pdf"}, {"x-Y_9", "x-y_9"}, {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"}};
  for (const auto& c : cases) EXPECT_EQ(Lower(c.in), c.want) << c.in;
}

TEST(StringsTest, TrimDropsSurroundingWhitespaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {" \t\r\n", ""}, {"  a b  ", "a b"}, {"\na\n", "a"}, {"ab", "ab"}};
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.want) << c.in;
}

TEST(StringsTest, Md5HexIsTheLowerCaseDigest) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace semsearch

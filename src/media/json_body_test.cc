/*
 * Table-driven checks of JsonString's escaping and of BindJson's binding and error texts. Each
 * BindJson case starts the field at "keep", so a want_text of "keep" asserts that the field was
 * left untouched.
 */
#include "media/json_body.h"

#include <gtest/gtest.h>

namespace semsearch::media {
namespace {

TEST(JsonStringTest, EscapesLikeTheServicesExpect) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last case shows invalid bytes replaced one by one: both bytes of the overlong pair become
  // U+FFFD.
  const Case cases[] = {
      {"", R"("")"},
      {"/home/alice/a.mp4", R"("/home/alice/a.mp4")"},
      {"<a> & b", R"("\u003ca\u003e \u0026 b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"l1\nl2\tx\r", R"("l1\nl2\tx\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"Grüße 视频", "\"Grüße 视频\""},
      {"a\xe2\x80\xa8z", R"("a\u2028z")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong '/'
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.want) << c.in;
}

TEST(BindJsonTest, FillsFieldsAndReportsBadBodies) {
  struct Case {
    std::string body;
    std::string want_error;  // "" = success
    std::string want_text;
  };
  // The third case binds "text" and then "Text" to the same field, so the later key's "b" wins.
  const Case cases[] = {
      {R"({"text":"hello"})", "", "hello"},
      {R"({"TEXT":"upper"})", "", "upper"},
      {R"({"text":"a","Text":"b"})", "", "b"},
      {R"({"text":null})", "", "keep"},
      {R"({"other":1})", "", "keep"},
      {"null", "", "keep"},
      {"", "EOF", "keep"},
      {"  \n", "EOF", "keep"},
      {R"({"text":1})", "json: cannot unmarshal number into Go struct field Req.text of type string",
       "keep"},
      {R"({"text":true})", "json: cannot unmarshal bool into Go struct field Req.text of type string",
       "keep"},
      {"[1]", "json: cannot unmarshal array into Go value of type Req", "keep"},
      {R"({"text":"a")", "unexpected EOF", "keep"},
      {"xyz", "invalid character 'x' at offset 0", "keep"},
  };
  for (const auto& c : cases) {
    std::string text = "keep";
    // The type name "Req" and the key "text" are what the expected error texts quote.
    Status st = BindJson(c.body, "Req", {{"text", &text}});
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << c.body << ": " << st.error().message();
    } else {
      // ASSERT ends the whole test here, so error() is never read from a successful status.
      ASSERT_FALSE(st.ok()) << c.body;
      EXPECT_EQ(st.error().message(), c.want_error) << c.body;
    }
    EXPECT_EQ(text, c.want_text) << c.body;
  }
}

}  // namespace
}  // namespace semsearch::media

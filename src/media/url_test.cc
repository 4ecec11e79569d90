/*
 * Table-driven checks of three URL helpers. ParseUrlScheme must return the lower-cased scheme or
 * fail with an exact message. WireUrl must percent-encode blanks and non-ASCII bytes and drop the
 * fragment. ParseUrlEncoded must decode form text into ordered pairs or refuse malformed input.
 * Error texts are compared character for character.
 */
#include "media/url.h"

#include <gtest/gtest.h>

#include "media/form.h"

namespace semsearch::media {
namespace {

TEST(ParseUrlSchemeTest, SchemesAndParseErrors) {
  struct Case {
    std::string raw;
    std::string want_scheme;
    std::string want_error;
  };
  // An empty want_error means the input must parse. The scheme comes back lower-cased (HTTPS gives
  // https). Inputs without a scheme, such as empty text or a relative path, give an empty scheme
  // rather than an error, and an unescaped blank in the path is accepted.
  const Case cases[] = {
      {"http://example.com/a.mp3", "http", ""},
      {"HTTPS://example.com/a.mp3?x=1#frag", "https", ""},
      {"file:///etc/passwd", "file", ""},
      {"gopher://h/x", "gopher", ""},
      {"mailto:a@b", "mailto", ""},
      {"", "", ""},
      {"/relative/path", "", ""},
      {"http://[::1]:8080/a", "http", ""},
      {"http://h/a b", "http", ""},
      {":bad", "", R"(parse ":bad": missing protocol scheme)"},
      {"a:b/c", "a", ""},
      {"1a:b", "", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h:x/a", "", R"(parse "http://h:x/a": invalid port ":x" after host)"},
      {"http://[::1/a", "", R"(parse "http://[::1/a": missing ']' in host)"},
      {"http://h/%zz", "", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", "", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h/a\nb", "", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://h\x01/", "", R"(parse "http://h\x01/": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto got = ParseUrlScheme(c.raw);
    if (c.want_error.empty()) {
      // ASSERT ends the test on a failed result, so *got below is only read when a value is
      // present.
      ASSERT_TRUE(got.ok()) << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, c.want_scheme) << c.raw;
    } else {
      ASSERT_FALSE(got.ok()) << c.raw;
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST(WireUrlTest, EncodesBlanksAndNonAsciiAndDropsTheFragment) {
  EXPECT_EQ(WireUrl("http://h/a b/ü.mp3?q=1#x"), "http://h/a%20b/%C3%BC.mp3?q=1");
  EXPECT_EQ(WireUrl("http://h/plain"), "http://h/plain");
}

TEST(ParseUrlEncodedTest, DecodesInOrderAndRefusesBadInput) {
  // Worked case: "+" decodes to a blank and %3A%2F%2F to "://". Both "temperature=" and a bare
  // "flag" give empty values, and the repeated "url" key keeps both entries in their order.
  auto ok = ParseUrlEncoded("url=http%3A%2F%2Fh%2Fa+b&temperature=&flag&url=second");
  ASSERT_TRUE(ok.ok());
  const FormValues want = {
      {"url", "http://h/a b"}, {"temperature", ""}, {"flag", ""}, {"url", "second"}};
  EXPECT_EQ(*ok, want);
  struct Case {
    std::string text;
    std::string want_error;
  };
  const Case bad[] = {
      {"a=%zz", R"(invalid URL escape "%zz")"},
      {"a=%", R"(invalid URL escape "%")"},
      {"a=1;b=2", "invalid semicolon separator in query"},
  };
  for (const auto& c : bad) {
    auto got = ParseUrlEncoded(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.want_error);
  }
}

}  // namespace
}  // namespace semsearch::media

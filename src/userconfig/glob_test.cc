#include "userconfig/glob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace semsearch::userconfig {
namespace {

struct MatchCase {
  const char* pattern;
  const char* path;
  bool match;
};

const MatchCase kMatchCases[] = {
    // Literal text matches only the whole path.
    {"a.txt", "a.txt", true},
    {"a.txt", "b/a.txt", false},
    {"a.txt", "a.txt.bak", false},
    {"", "", true},
    {"", "a", false},
    // "*" crosses "/" and may be empty.
    {"*.tmp", "a.tmp", true},
    {"*.tmp", "dir/sub/a.tmp", true},
    {"*.tmp", ".tmp", true},
    {"*.tmp", "a.tmp/b", false},
    {"*.tmp", "a.tmpx", false},
    {"*", "", true},
    {"*", "any/thing/at/all", true},
    {"**", "a/b", true},
    {"Photos/*", "Photos/2020/a.jpg", true},
    {"Photos/*", "Photos", false},
    {"Photos/*", "MyPhotos/a.jpg", false},
    {".media/*", ".media/disk1/movie.mp4", true},
    {".oneway-sync/*", ".oneway-sync/x", true},
    {"*/cache/*", "a/b/cache/c", true},
    {"*/cache/*", "cache/c", false},
    {"a*b*c", "axxbyyc", true},
    {"a*b*c", "axxbyy", false},
    {"a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    // "?" is exactly one character, "/" included; one code point, not one byte.
    {"a?c", "abc", true},
    {"a?c", "a/c", true},
    {"a?c", "ac", false},
    {"a?c", "abbc", false},
    {"?", "é", true},
    {"??", "é", false},
    {"照片/*.jpg", "照片/旅行/a.jpg", true},
    {"照?", "照片", true},
    // Classes, ranges, negation.
    {"[abc].txt", "b.txt", true},
    {"[abc].txt", "d.txt", false},
    {"[a-z]1", "q1", true},
    {"[a-z]1", "Q1", false},
    {"[a-zA-Z0-9]", "Q", true},
    {"[!abc].txt", "d.txt", true},
    {"[!abc].txt", "a.txt", false},
    {"[!a]", "/", true},
    {"[!a]", "", false},
    {"[a-]", "-", true},
    {"[\\]]", "]", true},
    {"[\\!a]", "!", true},
    {"[α-ω]", "λ", true},
    {"[*]", "*", true},
    {"[*]", "a", false},
    // Braces: alternatives are patterns themselves and may nest.
    {"*.{jpg,png}", "a/b.png", true},
    {"*.{jpg,png}", "b.gif", false},
    {"{a,b/*}", "b/c/d", true},
    {"{a,b/*}", "a/c", false},
    {"{a,{b,c}d}", "cd", true},
    {"{a,{b,c}d}", "c", false},
    {"{a,}x", "x", true},
    {"{[0-9]?,*.log}", "7z", true},
    {"{[0-9]?,*.log}", "x/y.log", true},
    {"a,b", "a,b", true},  // "," and "}" outside braces are ordinary characters
    {"a}", "a}", true},
    // Escapes take the next character literally.
    {"\\*.txt", "*.txt", true},
    {"\\*.txt", "a.txt", false},
    {"\\?", "?", true},
    {"\\?", "a", false},
    {"\\[a]", "[a]", true},
    {"\\{a,b}", "{a,b}", true},
    {"a\\\\b", "a\\b", true},
    {"\\a", "a", true},
};

TEST(GlobTest, MatchesWholePaths) {
  for (const auto& c : kMatchCases) {
    SCOPED_TRACE(std::string("pattern ") + c.pattern + " path " + c.path);
    auto glob = Glob::Compile(c.pattern);
    ASSERT_TRUE(glob.ok()) << glob.error().message();
    EXPECT_EQ(glob->Match(c.path), c.match);
    EXPECT_EQ(glob->pattern(), c.pattern);

    // The same pattern with an optional tail that no path here has: the automaton grows past
    // the size of the one-word fast path, and the answer must stay the same.
    auto large = Glob::Compile(std::string(c.pattern) + "{," + std::string(70, '~') + "}");
    ASSERT_TRUE(large.ok()) << large.error().message();
    EXPECT_EQ(large->Match(c.path), c.match) << "large automaton";
  }
}

TEST(GlobTest, BadPatternsDoNotCompile) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  const Case cases[] = {
      {"[abc", "unclosed '['"},
      {"*.[ch", "unclosed '['"},
      {"[!", "unclosed '['"},
      {"[a\\", "unclosed '['"},
      {"[]", "empty character class"},
      {"[!]", "empty character class"},
      {"[]a]", "empty character class"},  // a class ends at its first unescaped "]"
      {"[z-a]", "invalid character range"},
      {"{a,b", "unclosed '{'"},
      {"{a,{b}", "unclosed '{'"},
      {"{", "unclosed '{'"},
      {"abc\\", "after escape"},
      {"{[a}", "unclosed '['"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto glob = Glob::Compile(c.pattern);
    ASSERT_FALSE(glob.ok());
    EXPECT_NE(glob.error().message().find(c.message), std::string::npos) << glob.error().message();
  }
}

TEST(GlobTest, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(100000, '{');
  EXPECT_FALSE(Glob::Compile(deep).ok());
  std::string fine = std::string(10, '{') + "a" + std::string(10, '}');
  auto glob = Glob::Compile(fine);
  ASSERT_TRUE(glob.ok()) << glob.error().message();
  EXPECT_TRUE(glob->Match("a"));
}

TEST(GlobTest, InvalidUtf8IsMatchedBytewise) {
  auto glob = Glob::Compile("a?b");
  ASSERT_TRUE(glob.ok());
  EXPECT_TRUE(glob->Match("a\xff" "b"));
  EXPECT_FALSE(glob->Match("a\xff\xfe" "b"));
  auto literal = Glob::Compile("x\xff");
  ASSERT_TRUE(literal.ok());
  EXPECT_TRUE(literal->Match("x\xff"));
  EXPECT_FALSE(literal->Match("x\xc3\xbf"));  // U+00FF is not the byte 0xFF
}

// Large automata use heap scratch space; the answers must not change.
TEST(GlobTest, LongPatternsAndPathsMatch) {
  std::string pattern, path;
  for (int i = 0; i < 300; ++i) {
    pattern += "{x,*}";
    path += "x";
  }
  pattern += "end";
  auto glob = Glob::Compile(pattern);
  ASSERT_TRUE(glob.ok());
  EXPECT_TRUE(glob->Match(path + "end"));
  EXPECT_TRUE(glob->Match(path + "/anything/end"));
  EXPECT_FALSE(glob->Match(path + "en"));

  // A pathological pattern for a backtracking matcher stays fast.
  std::string stars;
  for (int i = 0; i < 50; ++i) stars += "a*";
  stars += "b";
  auto slow = Glob::Compile(stars);
  ASSERT_TRUE(slow.ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow->Match(std::string(5000, 'a')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace semsearch::userconfig

// Pure parts of the per-file processing: text made storable, the outage pause, passed-over files.
#include <gtest/gtest.h>

#include "embedding/outage_backoff.h"
#include "embedding/pass_over.h"
#include "embedding/text_clean.h"

namespace semsearch::embedding {
namespace {

using namespace std::chrono_literals;

TEST(ValidUtf8Test, ReplacesInvalidBytesDropsNulKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {std::string("before\0after", 12), "beforeafter"},
      {std::string("\0\0x\0", 4), "x"},
      {"bad \xff\xfe bytes", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},                     // truncated sequence
      {"over\xC0\xAFlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},              // overlong form
      {"sur\xED\xA0\x80rogate", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDrogate"},
      {"keep \t\n\r\x0c\xC2\x85 controls", "keep \t\n\r\x0c\xC2\x85 controls"},
      {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
      {std::string("\xE4\0\xB8", 3), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a NUL inside a sequence
  };
  // The input is streamed into a failing expectation so the output shows which case went wrong.
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.want) << c.in;
}

// With a 5 s start and a 60 s ceiling, six outage calls give 5, 10, 20 and 40, then 60 twice,
// because 80 would pass the ceiling.
TEST(OutageBackoffTest, DoublesUpToTheCeilingAndEndsWhenAServiceAnswers) {
  OutageBackoff b(5s, 60s);
  EXPECT_EQ(b.current(), 0ms);
  // Answered is false while no pause is running. After pauses it is true, and it resets current to
  // zero, so the next Unreachable starts again at 5 s.
  EXPECT_FALSE(b.Answered());
  std::vector<std::chrono::milliseconds> got;
  for (int i = 0; i < 6; ++i) got.push_back(b.Unreachable());
  EXPECT_EQ(got, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 60s, 60s}));
  EXPECT_TRUE(b.Answered());
  EXPECT_EQ(b.current(), 0ms);
  EXPECT_EQ(b.Unreachable(), 5s);
}

TEST(PassOverTest, PausesGrowPerFileAndEndWhenForgotten) {
  PassOver p(5s, 20s);
  // t0 is a fixed point 1000 hours after the clock's epoch, so nothing here depends on the current
  // time.
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  EXPECT_FALSE(p.Blocks(7, t0));
  EXPECT_EQ(p.Add(7, t0), 5s);
  // A pause from t0 of 5 s blocks at t0+4s but not at t0+5s, so a pause is over at its end time.
  EXPECT_TRUE(p.Blocks(7, t0 + 4s));
  EXPECT_FALSE(p.Blocks(7, t0 + 5s));
  EXPECT_FALSE(p.Blocks(8, t0));
  // Each later Add for the same file doubles its pause: 10 s, then 20 s, then 20 s again at the 20
  // s cap.
  EXPECT_EQ(p.Add(7, t0 + 5s), 10s);
  EXPECT_EQ(p.Add(7, t0 + 15s), 20s);
  EXPECT_EQ(p.Add(7, t0 + 35s), 20s);
  // The last pause for file 7 runs from t0+35s to t0+55s, so t0+50s is still blocked.
  EXPECT_TRUE(p.Blocks(7, t0 + 50s));
  // Pauses are per file: file 9 starts at 5 s, and its pause ends at t0+45s.
  EXPECT_EQ(p.Add(9, t0 + 40s), 5s);
  EXPECT_EQ(p.Paused(t0 + 42s).size(), 2u);
  EXPECT_EQ(p.Paused(t0 + 47s), std::vector<uint64_t>{7});  // 9's pause has ended, 7's runs on
  // File 7's pause ends exactly at t0+55s, so nothing is paused then.
  EXPECT_TRUE(p.Paused(t0 + 55s).empty());
  // Forget drops each file's record, so size is zero and a new Add for file 7 starts again at 5 s.
  p.Forget(9);
  p.Forget(7);
  EXPECT_FALSE(p.Blocks(7, t0 + 50s));
  EXPECT_EQ(p.size(), 0u);
  EXPECT_EQ(p.Add(7, t0), 5s);
}

}  // namespace
}  // namespace semsearch::embedding

/*
 * Tests the logging module through ApplyDetailSwitch and the Capture sink. The exit paths run in
 * death-test subprocesses so that std::exit and Exit do not end the test binary. Tests that change
 * levels set them back to info, because the loggers are process-wide and later tests expect that
 * level.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace semsearch::logging {
namespace {

TEST(LogTest, ListingPrintsSortedNames) {
  std::string printed;
  EXPECT_EQ(ApplyDetailSwitch("?", &printed), DetailOutcome::kListed);
  // The names come sorted, so userconfig, registered second, is listed last.
  EXPECT_EQ(printed, "All Modules: [backend embedding rag thumbnail userconfig]\n");
}

TEST(LogTest, WarnAndExpressionSetLevels) {
  SetAllLevels(spdlog::level::info);
  EXPECT_EQ(ApplyDetailSwitch("warn", nullptr), DetailOutcome::kApplied);
  for (const auto& name : Names()) EXPECT_EQ(Get(name).level(), spdlog::level::warn) << name;

  SetAllLevels(spdlog::level::info);
  EXPECT_EQ(ApplyDetailSwitch("^(rag|thumbnail)$", nullptr), DetailOutcome::kApplied);
  EXPECT_EQ(Rag().level(), spdlog::level::debug);
  EXPECT_EQ(Thumbnail().level(), spdlog::level::debug);
  EXPECT_EQ(Backend().level(), spdlog::level::info);

  // "." matches any non-empty name, so every logger ends at debug, including the two that were
  // already there.
  EXPECT_EQ(ApplyDetailSwitch(".", nullptr), DetailOutcome::kApplied);
  for (const auto& name : Names()) EXPECT_EQ(Get(name).level(), spdlog::level::debug) << name;
  SetAllLevels(spdlog::level::info);
}

TEST(LogTest, BadExpressionIsReported) {
  std::string printed;
  // An unbalanced parenthesis makes std::regex throw; only the presence of a message is checked,
  // since its text depends on the library.
  EXPECT_EQ(ApplyDetailSwitch("(", &printed), DetailOutcome::kBadExpression);
  EXPECT_FALSE(printed.empty());
}

TEST(LogTest, BadExpressionExitsWith255) {
  EXPECT_EXIT(DetailSwitch("[a-"), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(DetailSwitch("?"), ::testing::ExitedWithCode(0), "");
}

TEST(LogTest, FieldsAreKeyValuePairs) {
  Capture capture;
  SetAllLevels(spdlog::level::info);
  Error(Backend(), "check is admin error", "uid", "alice", "err", semsearch::Error("rpc failed"));
  Debug(Backend(), "hidden at info level");
  // The Error value prints as its message, quoted because it contains a blank.
  EXPECT_EQ(capture.Count("check is admin error uid=alice err=\"rpc failed\""), 1);
  // The debug call is filtered by should_log before the line is built.
  EXPECT_EQ(capture.Count("hidden"), 0);
}

TEST(LogTest, LinesNameTheirLevel) {
  Capture capture;
  SetAllLevels(spdlog::level::debug);
  Debug(Thumbnail(), "d line");
  Info(Embedding(), "i line");
  Warn(Backend(), "w line");
  Error(UserConfig(), "e line");
  SetAllLevels(spdlog::level::info);
  // spdlog's level names appear as they are, including "warning"; only the fatal level is renamed.
  for (const char* line : {"debug [thumbnail] d line", "info [embedding] i line",
                           "warning [backend] w line", "error [userconfig] e line"}) {
    EXPECT_EQ(capture.Count(line), 1) << line << "\n" << capture.Text();
  }
}

TEST(LogTest, FatalLineNamesTheFatalLevelAndExitsWith1) {
  EXPECT_EXIT(Fatal(Rag(), "NewUserConfigManager", "err", semsearch::Error("no table")),
              ::testing::ExitedWithCode(1), " fatal \\[rag\\] NewUserConfigManager err=\"no table\"");
}

// Other threads still logging do not turn the fatal exit into a crash.
TEST(LogTest, FatalWhileOtherThreadsLogStillExitsWith1) {
  // Repeated rounds give the race between the exit and the busy threads several chances to show.
  for (int round = 0; round < 20; ++round) {
    EXPECT_EXIT(
        {
          for (int i = 0; i < 4; ++i) {
            std::thread([] {
              while (true) Info(Backend(), "busy", "n", 1);
            }).detach();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          Fatal(Rag(), "stop");
        },
        ::testing::ExitedWithCode(1), "fatal \\[rag\\] stop");
  }
}

}  // namespace
}  // namespace semsearch::logging

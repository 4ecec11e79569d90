#include "core/log.h"

#include <gtest/gtest.h>

namespace semsearch::logging {
namespace {

TEST(LogTest, ListingPrintsSortedNames) {
  std::string printed;
  EXPECT_EQ(ApplyDetailSwitch("?", &printed), DetailOutcome::kListed);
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

  EXPECT_EQ(ApplyDetailSwitch(".", nullptr), DetailOutcome::kApplied);
  for (const auto& name : Names()) EXPECT_EQ(Get(name).level(), spdlog::level::debug) << name;
  SetAllLevels(spdlog::level::info);
}

TEST(LogTest, BadExpressionIsReported) {
  std::string printed;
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
  EXPECT_EQ(capture.Count("check is admin error uid=alice err=\"rpc failed\""), 1);
  EXPECT_EQ(capture.Count("hidden"), 0);
}

}  // namespace
}  // namespace semsearch::logging

// A service that cannot listen ends at once, without waiting for the index builds it started.
#include <gtest/gtest.h>

#include <chrono>

#include "stack.h"

namespace semsearch::testing {
namespace {

using namespace std::chrono_literals;

TEST(FailedStartTest, ATakenPortEndsTheProcessWithinSecondsWithoutWaitingForIndexBuilds) {
  if (!Stack::Configured()) GTEST_SKIP() << "SEMSEARCH_TEST_PG* not set";
  Stack stack;
  ASSERT_TRUE(stack.Start()) << stack.ServiceOutput();
  stack.KillService();
  // Without its index, the next start builds it again; an open transaction holding a snapshot
  // keeps that concurrent build waiting for as long as the session lasts.
  // (The first start may have been killed before it created the index: no notice either way.)
  ASSERT_EQ(stack.Sql("SET client_min_messages = warning; DROP INDEX IF EXISTS bgem3_embedding_diskann_idx_v3"), "");
  ChildProcess blocker(stack.PsqlArgv("SELECT txid_current(); SELECT pg_sleep(300)"), {},
                       (stack.dir() / "blocker.log").string());
  // (Sessions of other test binaries share the cluster: only this database's count.)
  ASSERT_TRUE(Stack::Eventually(
      [&] {
        return stack.Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                         "AND query LIKE '%pg_sleep(300)%' AND pid <> pg_backend_pid()") == "1";
      },
      60s));

  PortHolder taken;
  stack.SetEnv("APP_PORT_KSTAPP", std::to_string(taken.port()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(stack.RestartService(/*wait=*/false));
  const int status = stack.service().WaitExit(120s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 1) << stack.ServiceOutput();
  // A whole start-up on a busy machine fits in the bound many times over; a process that waited
  // for a build held by the blocker would end only minutes later (or not within the wait above).
  EXPECT_LT(took, 30s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_NE(stack.ServiceOutput().find("listen failed"), std::string::npos) << stack.ServiceOutput();
  // Whether the build's statement was sent before the listen failed depends on how the threads
  // were scheduled; when it was, it waits for the blocker for five minutes, so the time bound
  // above is what shows that the process did not wait for it.
}

}  // namespace
}  // namespace semsearch::testing

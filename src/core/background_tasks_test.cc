#include "core/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace semsearch {
namespace {

TEST(BackgroundTasksTest, RunsTasksInTheBackgroundAndWaitsForThem) {
  BackgroundTasks group;
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 5; ++i) {
    group.Start([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++done;
    });
  }
  // Start returned while every task was still blocked.
  EXPECT_EQ(group.Running(), 5);
  release = true;
  group.Wait();
  EXPECT_EQ(done, 5);
  EXPECT_EQ(group.Running(), 0);
  // Finished tasks are reaped as new ones start.
  for (int i = 0; i < 50; ++i) group.Start([&] { ++done; });
  group.Wait();
  EXPECT_EQ(done, 55);
}

TEST(BackgroundTasksTest, RunsEveryTaskAndWaitsForThem) {
  std::atomic<int> ran{0};
  {
    BackgroundTasks tasks;
    for (int i = 0; i < 40; ++i) {
      tasks.Start([&ran] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ran.fetch_add(1);
      });
    }
    tasks.Wait();
    EXPECT_EQ(ran.load(), 40);
    tasks.Start([&ran] { ran.fetch_add(1); });
  }  // the destructor waits too
  EXPECT_EQ(ran.load(), 41);
}

}  // namespace
}  // namespace semsearch

// A test suite that shares one running stack (starting it costs a few seconds). The suite puts
// its files in place before the start with a static PrepareHomes; every test is skipped when no
// database is configured and fails when the stack did not start.
//
//   class MyTest : public SharedStackTest<MyTest> {
//    public:
//     static void PrepareHomes(Stack& stack) { std::ofstream(stack.home("alice") + "/a.txt") << "a"; }
//   };
#pragma once

#include <gtest/gtest.h>

#include "stack.h"

namespace semsearch::testing {

template <typename Suite>
class SharedStackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Stack::Configured()) return;
    stack_ = new Stack();
    Suite::PrepareHomes(*stack_);
    started_ = stack_->Start();
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  void SetUp() override {
    if (stack_ == nullptr) GTEST_SKIP() << "SEMSEARCH_TEST_PG* not set";
    ASSERT_TRUE(started_) << stack_->ServiceOutput();
  }

  static inline Stack* stack_ = nullptr;
  static inline bool started_ = false;
};

}  // namespace semsearch::testing

// The main() of every test binary. Besides running the tests it repeats each failed assertion at
// the very end: the database and service tests log a great deal, and a run's log is often read
// from its tail, where gtest alone names the failed tests but not what failed in them.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class FailureDigest final : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    if (unit.Passed()) return;
    std::printf("\n[ DIGEST ] what failed, repeated from above:\n");
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& test = *suite.GetTestInfo(t);
        const testing::TestResult& result = *test.result();
        if (!result.Failed()) continue;
        std::printf("[ DIGEST ] %s.%s\n", suite.name(), test.name());
        for (int p = 0; p < result.total_part_count(); ++p) {
          const testing::TestPartResult& part = result.GetTestPartResult(p);
          if (!part.failed()) continue;
          std::printf("%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                      part.line_number(), part.message());
        }
      }
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FailureDigest);
  return RUN_ALL_TESTS();
}

/*
 * Tests IndexableCheck against a temporary home tree for one user, "alice", with one active ignore
 * pattern ("secret"), one disabled pattern, and a stat function that fails with EACCES under
 * "locked/". A table of cases compares ByRules with Check, showing which rule wins and when the
 * disk changes the answer. Two further tests show an ignore pattern winning over the nightly rule,
 * and a null ignore pointer ignoring nothing.
 */
#include "catalog/indexable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "catalog/testing/test_util.h"
#include "userconfig/ignore_cache.h"

namespace semsearch::catalog {
namespace {

// Kinds become short strings, so the table compares text and failures print readable names; "?" is
// returned only for a value outside the enum.
const char* Name(Indexability k) {
  switch (k) {
    case Indexability::kIndexable: return "indexable";
    case Indexability::kIgnored: return "ignored";
    case Indexability::kOutsideHome: return "outside";
    case Indexability::kHiddenInNightly: return "nightly";
    case Indexability::kGone: return "gone";
    case Indexability::kUnknown: return "unknown";
  }
  return "?";
}

class IndexableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("alice/Documents/a.txt", "a");
    root_.Write("alice/Pictures/p.jpg", "p");
    root_.Write("alice/secret/s.txt", "s");
    root_.Write("alice/locked/l.txt", "l");
    // A directory where a file is expected: the probe reports it gone.
    std::filesystem::create_directories(root_ / "alice/Documents/dir");
    userconfig::UserConfig uc;
    uc.UID = "alice";
    userconfig::UserConfigIgnorePatternList list;
    list.items.push_back({"secret", std::nullopt});
    list.items.push_back({"Documents/off.txt", true});  // disabled: not in force
    uc.IgnorePatterns = list;
    uc.EnableExternalMedia = true;
    uc.EnableLocalSync = true;
    // IndexableRules keeps only a pointer to ignore_, so the fixture must outlive every check
    // built from Rules().
    ignore_.Refresh(uc);
  }

  IndexableRules Rules(bool nightly) {
    IndexableRules r;
    r.user_home_dir = root_.path();
    r.ignore = &ignore_;
    r.nightly = nightly;
    // "locked/" cannot be inspected; everything else is the real stat(2).
    r.stat = [](const std::string& path, struct stat* st) -> int {
      // This stat function returns 0 or an errno code. The slashes on both sides match only the
      // "locked" directory, not a name that merely contains it.
      if (path.find("/locked/") != std::string::npos) return EACCES;
      return ::stat(path.c_str(), st) == 0 ? 0 : errno;
    };
    return r;
  }

  testing::TempTree root_;
  userconfig::IgnorePatternCache ignore_{".media", ".oneway-sync"};
};

TEST_F(IndexableTest, EachRuleAndTheDiskDecideInOrder) {
  struct Case {
    const char* uid;
    const char* path;
    bool nightly;
    const char* by_rules;
    const char* checked;
  };
  // by_rules is ByRules' answer and checked is Check's. For example, "Documents/a.txt/x" passes
  // every rule, but a.txt is a file, so the probe says gone. "bob" passes because containment only
  // checks bob's own home, which does not exist on disk.
  const Case cases[] = {
      {"alice", "Documents/a.txt", false, "indexable", "indexable"},
      {"alice", "Documents/missing.txt", false, "indexable", "gone"},
      {"alice", "Documents/dir", false, "indexable", "gone"},  // a directory now
      {"alice", "Documents/a.txt/x", false, "indexable", "gone"},
      {"alice", "locked/l.txt", false, "indexable", "unknown"},
      {"alice", "secret/s.txt", false, "ignored", "ignored"},
      {"alice", "secret/gone.txt", false, "ignored", "ignored"},
      {"alice", "Documents/off.txt", false, "indexable", "gone"},
      {"alice", "Pictures/p.jpg", false, "indexable", "indexable"},
      {"alice", "Pictures/p.jpg", true, "nightly", "nightly"},
      {"alice", "Pictures/gone.jpg", true, "nightly", "nightly"},
      {"alice", "pictures/p.jpg", true, "indexable", "gone"},  // the rule is case-sensitive
      {"alice", "Documents/a.txt", true, "indexable", "indexable"},
      {"alice", "../bob/x.txt", false, "outside", "outside"},
      {"alice", "..", false, "outside", "outside"},
      {"alice", "", false, "outside", "outside"},
      {"", "alice/Documents/a.txt", false, "outside", "outside"},
      {"..", "alice/Documents/a.txt", false, "outside", "outside"},
      {"al/ice", "x.txt", false, "outside", "outside"},
      {"bob", "Documents/a.txt", false, "indexable", "gone"},  // another user's home
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " " + c.path + (c.nightly ? " nightly" : ""));
    // A fresh check for each case, because the nightly flag differs from case to case.
    IndexableCheck check(Rules(c.nightly));
    IndexableVerdict rules = check.ByRules(c.uid, c.path);
    EXPECT_STREQ(Name(rules.kind), c.by_rules);
    IndexableVerdict checked = check.Check(c.uid, c.path);
    EXPECT_STREQ(Name(checked.kind), c.checked);
    if (checked.kind == Indexability::kOutsideHome) {
      EXPECT_EQ(checked.abs_path, "");
    } else {
      // Expected to be the plain concatenation, including for ignored and nightly verdicts.
      EXPECT_EQ(checked.abs_path, root_.path() + "/" + c.uid + "/" + c.path);
    }
    const bool has_reason =
        checked.kind == Indexability::kGone || checked.kind == Indexability::kUnknown;
    // A reason is present exactly for gone and unknown, and is printed on failure.
    EXPECT_EQ(!checked.reason.empty(), has_reason) << checked.reason;
  }
}

TEST_F(IndexableTest, IgnoredWinsOverOutsideAndNightly) {
  // The user's patterns are asked first, as the scheduler always did.
  userconfig::UserConfig uc;
  uc.UID = "alice";
  userconfig::UserConfigIgnorePatternList list;
  list.items.push_back({"Pictures", std::nullopt});
  uc.IgnorePatterns = list;
  ignore_.Refresh(uc);
  IndexableCheck check(Rules(true));
  // Both rules match, since "Pictures" is ignored and the build is nightly; the ignore answer is
  // reported.
  EXPECT_STREQ(Name(check.ByRules("alice", "Pictures/p.jpg").kind), "ignored");
}

TEST_F(IndexableTest, WithoutIgnoreRulesNothingIsIgnored) {
  IndexableRules r = Rules(false);
  r.ignore = nullptr;
  IndexableCheck check(r);
  // Without patterns the "secret" file is on disk and passes every rule.
  EXPECT_STREQ(Name(check.Check("alice", "secret/s.txt").kind), "indexable");
}

}  // namespace
}  // namespace semsearch::catalog

/*
 * Tests the statement binder, Explain and the quoting helpers. BindTest runs Bind over a table of
 * BindCase rows and compares both the rewritten text and the parameter values. The remaining tests
 * check argument count mismatches, how Explain renders values and how quotes are doubled.
 */
#include "store/sql.h"

#include <gtest/gtest.h>

namespace semsearch::store {
namespace {

// One row of the table: a statement, its arguments, and the expected "$n" text and parameter
// values in order.
struct BindCase {
  std::string name;
  std::string sql;
  std::vector<Arg> args;
  std::string want_text;
  std::vector<std::optional<std::string>> want_params;
};

class BindTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindTest, Rewrites) {
  const BindCase& c = GetParam();
  // The ASSERT stops the case before the result of a failed Bind is read.
  auto bound = Bind(c.sql, c.args);
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  EXPECT_EQ(bound->text, c.want_text);
  EXPECT_EQ(bound->params, c.want_params);
}

using Params = std::vector<std::optional<std::string>>;

// The cases cover scalars, NULL, list expansion with and without parentheses, empty lists and a
// float vector passed as one value. They also cover every kind of span SkipSpan must leave alone,
// and a "$1" already in the text, which with no arguments passes through as is.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindTest,
    ::testing::Values(
        BindCase{"scalars", "SELECT ? + ?, ?", {Arg(1), Arg(int64_t{-2}), Arg("x")},
                 "SELECT $1 + $2, $3", Params{"1", "-2", "x"}},
        BindCase{"null", "UPDATE t SET e = ? WHERE id = ?", {Arg(std::nullopt), Arg(7)},
                 "UPDATE t SET e = $1 WHERE id = $2", Params{std::nullopt, "7"}},
        BindCase{"list bare", "id IN ?", {Arg(std::vector<int>{1, 2, 3})}, "id IN ($1,$2,$3)",
                 Params{"1", "2", "3"}},
        BindCase{"list in parens", "ext IN (?) AND uid = ?",
                 {Arg(std::vector<std::string>{".mp4", ".mov"}), Arg("u")},
                 "ext IN ($1,$2) AND uid = $3", Params{".mp4", ".mov", "u"}},
        BindCase{"list in parens with blanks", "ext IN ( ? )",
                 {Arg(std::vector<std::string>{"a"})}, "ext IN ( $1 )", Params{"a"}},
        BindCase{"empty list bare", "id IN ?", {Arg(std::vector<int>{})}, "id IN (NULL)", Params{}},
        BindCase{"empty list in parens", "id IN (?) AND x = ?", {Arg(std::vector<int>{}), Arg(5)},
                 "id IN (NULL) AND x = $1", Params{"5"}},
        BindCase{"float vector is one value", "ORDER BY embedding <=> ? LIMIT ?",
                 {Arg(std::vector<float>{0.1f, 1.0f, -2.5f}), Arg(20)},
                 "ORDER BY embedding <=> $1 LIMIT $2", Params{"[0.1,1,-2.5]", "20"}},
        BindCase{"quoted question marks stay", "SELECT '?', \"a?\", $$?$$, $t$ ? $t$, E'\\'?' , ?",
                 {Arg(1)}, "SELECT '?', \"a?\", $$?$$, $t$ ? $t$, E'\\'?' , $1", Params{"1"}},
        BindCase{"comments stay", "SELECT 1 -- why?\n, ? /* what? /* nested? */ */", {Arg(2)},
                 "SELECT 1 -- why?\n, $1 /* what? /* nested? */ */", Params{"2"}},
        BindCase{"doubled quote inside literal", "SELECT 'it''s?', ?", {Arg(true)},
                 "SELECT 'it''s?', $1", Params{"true"}},
        BindCase{"existing positional parameters untouched", "SELECT $1", {}, "SELECT $1",
                 Params{}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "list in parens" becomes
      // "list_in_parens".
      std::string n = info.param.name;
      for (char& c : n) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// Too few and too many arguments both fail; the second case also checks the error kind.
TEST(BindErrors, CountMismatch) {
  std::vector<Arg> one{Arg(1)};
  EXPECT_FALSE(Bind("SELECT ?, ?", one).ok());
  std::vector<Arg> two{Arg(1), Arg(2)};
  auto r = Bind("SELECT ?", two);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidArgument));
}

TEST(Explain, WritesValuesAsLiterals) {
  // $1 and $2 are replaced, '$1' inside a literal stays, and $10 is left as text because only two
  // values exist.
  BoundSql b{"SELECT $1, $2, '$1', $10", {"it's", std::nullopt}};
  EXPECT_EQ(Explain(b), "SELECT 'it''s', NULL, '$1', $10");
}

TEST(Quote, Identifiers) {
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteLiteral("a'b"), "'a''b'");
}

}  // namespace
}  // namespace semsearch::store

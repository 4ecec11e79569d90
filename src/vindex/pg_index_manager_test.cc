/*
 * Checks the builder of the DiskANN CREATE INDEX statement and the identifier check that guards
 * it. A parameterised suite compares whole statements for several parameter sets. Each "|" in an
 * expected WITH list becomes a newline plus 40 spaces before the comparison. Further tests pass
 * table, index and layout values holding quotes, semicolons, uppercase letters, empty text or a
 * leading digit, and they probe the identifier length limit at 63 and 64 characters.
 */
#include "vindex/pg_index_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace semsearch::vindex {
namespace {

// The statement is expected to put a newline and 40 spaces before each WITH option. Building the
// expected text from this keeps each case table on one line.
const std::string kIndent = "\n" + std::string(40, ' ');

struct StatementCase {
  const char* name;
  DiskANNParams params;
  const char* want_with;  // the WITH list, joined by "|" for the line breaks
};

class StatementTest : public ::testing::TestWithParam<StatementCase> {};

TEST_P(StatementTest, BuildsTheStatement) {
  const auto& c = GetParam();
  auto s = CreateDiskANNIndexStatement("bgem3_embeddings", "bgem3_embedding_diskann_idx_v3",
                                       c.params);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // For "custom", the value "|num_neighbors=32,|search_list_size=64,|storage_layout=plain" becomes
  // kIndent + "num_neighbors=32," + kIndent + "search_list_size=64," + kIndent +
  // "storage_layout=plain".
  std::string with = c.want_with;
  std::string expected_with;
  for (char ch : with) {
    if (ch == '|') {
      expected_with += kIndent;
    } else {
      expected_with += ch;
    }
  }
  // Only the WITH list differs between cases. The index name, table, access method and operator
  // class are fixed, and both names are expected in double quotes.
  EXPECT_EQ(*s,
            "CREATE INDEX CONCURRENTLY \"bgem3_embedding_diskann_idx_v3\" ON \"bgem3_embeddings\" "
            "USING diskann (embedding vector_cosine_ops) WITH (" +
                expected_with + ");");
}

// In "all_zero" and "only_layout_empty", zero counts and an empty layout are expected to fall back
// to 50, 100 and memory_optimized, so a zero field means unset. The lambda names each instance
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatementTest,
    ::testing::Values(
        StatementCase{"defaults", DefaultDiskannParams,
                      "|num_neighbors=50,|search_list_size=100,|storage_layout=memory_optimized"},
        StatementCase{"all_zero", DiskANNParams{},
                      "|num_neighbors=50,|search_list_size=100,|storage_layout=memory_optimized"},
        StatementCase{"custom", DiskANNParams{32, 64, "plain"},
                      "|num_neighbors=32,|search_list_size=64,|storage_layout=plain"},
        StatementCase{"only_layout_empty", DiskANNParams{10, 0, ""},
                      "|num_neighbors=10,|search_list_size=100,|storage_layout=memory_optimized"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CreateDiskANNIndexStatement, RejectsNamesThatAreNotPlainIdentifiers) {
  struct Bad {
    const char* table;
    const char* name;
    const char* layout;
  };
  // Each entry breaks one input: an unsafe table or index name, an uppercase table, an empty or
  // digit-first index name, or a layout carrying SQL. Zero counts and an empty layout are valid
  // defaults according to the suite above, so the failure can only come from the bad field.
  for (const Bad& b : {Bad{"t; DROP TABLE x", "idx", ""}, Bad{"t", "idx\" ON x", ""},
                       Bad{"T", "idx", ""}, Bad{"t", "", ""}, Bad{"t", "1idx", ""},
                       Bad{"t", "idx", "memory_optimized); DROP TABLE t; --"}}) {
    auto s = CreateDiskANNIndexStatement(b.table, b.name, DiskANNParams{0, 0, b.layout});
    EXPECT_FALSE(s.ok()) << b.table << " " << b.name << " " << b.layout;
  }
}

TEST(IsPlainIdentifier, AcceptsOurNamesOnly) {
  EXPECT_TRUE(IsPlainIdentifier("video_keyframe_caption_embedding_v3_diskann"));
  EXPECT_TRUE(IsPlainIdentifier("_x9"));
  EXPECT_FALSE(IsPlainIdentifier("9x"));
  EXPECT_FALSE(IsPlainIdentifier("Upper"));
  EXPECT_FALSE(IsPlainIdentifier("a-b"));
  EXPECT_FALSE(IsPlainIdentifier("a.b"));
  // 63 characters pass and 64 fail, which matches PostgreSQL's default identifier limit of 63
  // bytes.
  EXPECT_FALSE(IsPlainIdentifier(std::string(64, 'a')));
  EXPECT_TRUE(IsPlainIdentifier(std::string(63, 'a')));
}

}  // namespace
}  // namespace semsearch::vindex

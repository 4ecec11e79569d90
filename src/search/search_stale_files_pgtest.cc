// Files that are no longer to be found leave both the reply and the catalogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/testing/search_fixture.h"

namespace semsearch::search {
namespace {

using testing::SearchTest;

// Files gone from disk, ignored, or under "Pictures/" in a nightly build leave the reply and the
// catalogue; the others stay.
TEST_F(SearchTest, StaleAndIgnoredFilesAreDroppedAndDeleted) {
  struct Case {
    std::string path;
    bool on_disk;
    std::string version;
    bool kept;
  } cases[] = {
      {"docs/present.pdf", true, "0.2.19", true},
      {"docs/gone.pdf", false, "0.2.19", false},
      {"ignored/x.pdf", true, "0.2.19", false},
      {"Pictures/p.pdf", true, "0.2.19", true},
      {"Pictures/p.pdf", true, "0.2.19-nightly", false},
      {"pictures/p.pdf", true, "0.2.19-nightly", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.version);
    StartService(c.version);
    ASSERT_TRUE(db().Exec("DELETE FROM file_metadata; DELETE FROM bgem3_embeddings;").ok());
    int64_t keep = AddFile("docs/keep.pdf");
    int64_t id = AddFile(c.path, c.on_disk);
    AddChunk(keep, 0, "keep", 0.8);
    AddChunk(id, 0, "probe", 0.9);
    Reply r = Get("/embedding/search?q=x&rerank=false");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(FileIds(r.body), (c.kept ? std::vector<int64_t>{id, keep} : std::vector<int64_t>{keep}));
    service_->WaitBackground();
    EXPECT_EQ(CountRows("file_metadata", id), c.kept ? 1 : 0);
    EXPECT_EQ(CountRows("bgem3_embeddings", id), c.kept ? 1 : 0);
    EXPECT_EQ(CountRows("file_metadata", keep), 1);
  }
}

TEST_F(SearchTest, AllRowsFilteredGivesEmptyDataAndTotal100) {
  int64_t gone = AddFile("gone.pdf", false);
  AddChunk(gone, 0, "x", 0.9);
  Reply r = Get("/embedding/search?q=x&rerank=false");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["data"].is_array());
  EXPECT_TRUE(r.body["data"].empty());
  EXPECT_EQ(r.body["total"], 100);
}

}  // namespace
}  // namespace semsearch::search

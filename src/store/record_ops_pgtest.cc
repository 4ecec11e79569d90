// The generic record operations: updates of the non-empty fields, update-or-create, first with a
// default, listing, existence, and batched inserts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "store/record_ops.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/testing/store_fixture.h"

namespace semsearch::store {
namespace {

using ::testing::HasSubstr;
using testing::StorePgTest;

// The fixture clock reads 1700000000 until clock_.unix is advanced, so each advance shows up
// exactly in updated_at.
TEST_F(StorePgTest, UpdateWritesOnlyNonEmptyFields) {
  ASSERT_TRUE(AutoMigrate<FileEmbedding>(db()).ok());
  FileEmbedding e;
  e.FileID = 10;
  e.Status = kStatusProcessing;
  e.BeginTime = 100;
  auto id = Create(db(), e);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(Scalar("SELECT error FROM file_embeddings"), "<null>");  // absent error stored as NULL

  clock_.unix += 50;
  FileEmbedding upd;  // Status empty, Error absent: both unchanged
  upd.EndTime = 200;
  // upd has FileID 0, an empty Status and no Error, so Update skips all three and sets only
  // end_time and updated_at: begin_time stays 100, and updated_at becomes 1700000050.
  ASSERT_TRUE(Update(db(), upd, Where("file_id = ?", 10)).ok());
  // coalesce is needed because || with a NULL operand yields NULL for the whole string.
  EXPECT_EQ(Scalar("SELECT status || ',' || coalesce(error, '<null>') || ',' || begin_time || ',' || "
                   "end_time || ',' || updated_at FROM file_embeddings"),
            "processing,<null>,100,200,1700000050");

  FileEmbedding ok_run;  // a present empty error is written
  ok_run.Status = kStatusFinish;
  ok_run.Error = "";
  // A present optional counts as non-empty even when it holds an empty string, so error is written
  // as '' and the check below can concatenate it without coalesce.
  ASSERT_TRUE(Update(db(), ok_run, Where("file_id = ?", 10)).ok());
  EXPECT_EQ(Scalar("SELECT status || ',[' || error || ']' FROM file_embeddings"), "finish,[]");

  // By the record's own id.
  FileEmbedding by_id;
  by_id.ID = *id;
  by_id.Status = kStatusFailed;
  ASSERT_TRUE(Update(db(), by_id).ok());
  EXPECT_EQ(Scalar("SELECT status FROM file_embeddings"), "failed");
  // Id and condition together: both must hold.
  by_id.Status = kStatusPending;
  // The condition and the id are joined with AND; no row has file_id 999, so nothing changes, yet
  // Update still succeeds.
  ASSERT_TRUE(Update(db(), by_id, Where("file_id = ?", 999)).ok());
  EXPECT_EQ(Scalar("SELECT status FROM file_embeddings"), "failed");

  // Neither condition nor id.
  FileEmbedding none;
  none.Status = kStatusPending;
  // With ID 0 and an empty Where, Update returns the error before building any SQL.
  Status s = Update(db(), none);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "WHERE conditions required");
  EXPECT_EQ(Scalar("SELECT status FROM file_embeddings"), "failed");
}

TEST_F(StorePgTest, UpdateOrCreateByInsertsThenUpdatesTheSameRow) {
  ASSERT_TRUE(AutoMigrate<FileEmbedding>(db()).ok());
  FileEmbedding e;
  e.FileID = 42;
  e.Status = kStatusProcessing;
  // No row has file_id 42, so this inserts; created_at and updated_at are zero in e, so both take
  // the clock's 1700000000.
  auto first = UpdateOrCreateBy(db(), e, Where("file_id = ?", 42));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_GT(*first, 0u);
  EXPECT_EQ(Scalar("SELECT created_at || ',' || updated_at FROM file_embeddings"),
            "1700000000,1700000000");
  clock_.unix += 10;
  e.Status = kStatusFinish;
  // The row now exists, so its id comes back and the row is updated in place: created_at keeps
  // 1700000000, while updated_at moves to 1700000010.
  auto second = UpdateOrCreateBy(db(), e, Where("file_id = ?", 42));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Scalar("SELECT count(*) || ',' || max(status) || ',' || max(updated_at) || ',' || "
                   "max(created_at) FROM file_embeddings"),
            "1,finish,1700000010,1700000000");
  // A lookup error changes nothing.
  auto bad = UpdateOrCreateBy(db(), e, Where("no_such_column = ?", 1));
  // The lookup fails on the unknown column and returns before Create is reached.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_embeddings"), "1");
}

TEST_F(StorePgTest, FirstWithDefaultListAndExist) {
  ASSERT_TRUE(AutoMigrate<FileMetadata>(db()).ok());
  auto missing = FirstWithDefault<FileMetadata>(db(), Where("uid = ?", "nobody"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->ID, 0u);
  EXPECT_TRUE(missing->Path.empty());
  // The records are inserted out of alphabetical order, so the lowest id is b.txt, which
  // FirstWithDefault returns because it orders by id.
  for (const char* p : {"b.txt", "a.txt", "c.txt"}) {
    FileMetadata m;
    m.UID = "u1";
    m.Path = p;
    ASSERT_TRUE(Create(db(), m).ok());
  }
  auto first = FirstWithDefault<FileMetadata>(db(), Where("uid = ?", "u1"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Path, "b.txt");  // lowest id
  auto all = List<FileMetadata>(db());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  // List passes 100 to ReadRecords, and the check expects at least that capacity even for three
  // rows.
  EXPECT_GE(all->capacity(), 100u);
  // An empty list bound to IN ? gives no rows rather than an error.
  auto some = List<FileMetadata>(db(), Where("path IN ?", std::vector<std::string>{}));
  ASSERT_TRUE(some.ok());
  EXPECT_TRUE(some->empty());
  EXPECT_TRUE(Exist<FileMetadata>(db(), Where("path = ?", "c.txt")).value());
  EXPECT_FALSE(Exist<FileMetadata>(db(), Where("path = ?", "d.txt")).value());
  EXPECT_FALSE(Exist<FileMetadata>(db(), Where("bogus = ?", 1)).ok());
  // Inside a transaction too.
  Status s = db().Transaction([](Tx& tx) -> Status {
    FileMetadata m;
    m.UID = "u2";
    if (auto id = Create(tx, m); !id.ok()) return id.error();
    auto e = Exist<FileMetadata>(tx, Where("uid = ?", "u2"));
    if (!e.ok() || !*e) return Error("not visible inside the transaction");
    return Error("roll back");
  });
  EXPECT_EQ(s.error().message(), "roll back");
  EXPECT_FALSE(Exist<FileMetadata>(db(), Where("uid = ?", "u2")).value());
}

TEST_F(StorePgTest, CreateInBatchesUsesMultiRowInserts) {
  ASSERT_TRUE(AutoMigrate<Bgem3Embedding>(db()).ok());
  std::vector<Bgem3Embedding> rows(250);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].FileID = 1;
    rows[i].TextChunkIndex = static_cast<int64_t>(i);
    // Each embedding holds 1024 values to fit the vector(1024) column.
    rows[i].Embedding.assign(1024, static_cast<float>(i));
  }
  std::vector<std::string> entries;
  StatementLogger::Options lo;
  lo.level = LogLevel::kInfo;
  lo.sink = [&](const std::string& s) { entries.push_back(s); };
  Db logged = db().WithLogger(StatementLogger(lo));
  // Each batch is one INSERT statement, and the info-level logger records one entry per statement.
  auto n = CreateInBatches(logged, std::span<const Bgem3Embedding>(rows), 100);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 250);
  ASSERT_EQ(entries.size(), 3u);  // 100 + 100 + 50
  EXPECT_THAT(entries[2], HasSubstr("[rows:50]"));
  EXPECT_EQ(Scalar("SELECT count(DISTINCT text_chunk_index) FROM bgem3_embeddings"), "250");
}

}  // namespace
}  // namespace semsearch::store

// Re-embedding one file and retrying the failed ones: refused requests, concurrent re-embeds,
// and the status records they leave.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedding/testing/management_routes_fixture.h"

namespace semsearch::embedding {
namespace {

using nlohmann::json;
using testing::ManagementRoutesPgTest;

// Every body here is refused with 400 and an err object. The file added for bob is answered with
// the same "record not found" as an id that does not exist.
TEST_F(ManagementRoutesPgTest, ReembedRejectsBadRequests) {
  Serve();
  int64_t bobs = AddFile("bob", "x.txt", 1);
  const std::string required =
      "Key: 'ReembedRequest.FileID' Error:Field validation for 'FileID' failed on the 'required' "
      "tag";
  struct Case {
    std::string body;
    std::string err;
  };
  // Zero fails the required check, the same as a missing field. 9223372036854775808 is one above
  // the int64 maximum, so it is refused as an overflow rather than wrapped.
  const Case cases[] = {
      {"", "EOF"},
      {"{}", required},
      {R"({"file_id": 0})", required},
      {R"({"file_id": "7"})",
       "json: cannot unmarshal string into Go struct field ReembedRequest.file_id of type int64"},
      {R"({"file_id": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "ReembedRequest.file_id of type int64"},
      {R"({"file_id": 1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field ReembedRequest.file_id of type "
       "int64"},
      {R"({"file_id": )" + std::to_string(bobs) + "}", "record not found"},
      {R"({"file_id": 999999})", "record not found"},
  };
  for (const auto& tc : cases) {
    auto res = Post("/embedding/reembed", tc.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << tc.body;
    EXPECT_EQ(json::parse(res->body), json({{"err", tc.err}})) << tc.body;
  }
  // Counted after all cases: no refused request may leave a status record behind.
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_embeddings"), "0");
}

// Re-embeds that race for a file without a status record create one record between them.
TEST_F(ManagementRoutesPgTest, ConcurrentReembedsLeaveOneStatusRecord) {
  Serve();
  const int64_t id = AddFile("alice", "new.txt", 3);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Sixteen posts for the same file run at once. Every one must get 200, so losing the race must
  // not surface as an error.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto res = Post("/embedding/reembed", R"({"file_id": )" + std::to_string(id) + "}");
      if (res && res->status == 200) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  // Sixteen successful re-embeds still leave exactly one record for the file.
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_embeddings WHERE file_id = " + std::to_string(id)),
            "1");
  EXPECT_EQ(Scalar("SELECT status FROM file_embeddings WHERE file_id = " + std::to_string(id)),
            "processing");
}

TEST_F(ManagementRoutesPgTest, ReembedMarksFileProcessing) {
  Serve();
  int64_t fresh = AddFile("alice", "new.txt", 1);
  int64_t failed = AddFile("alice", "old.txt", 1);
  // The fourth argument is the begin time; the 77 written here must be reset to 0 by the re-embed.
  int64_t status_id = SetStatus(failed, "failed", "boom", 77);

  for (int64_t id : {fresh, failed}) {
    auto res = Post("/embedding/reembed", R"({"file_id": )" + std::to_string(id) + "}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"status":"success","message":"File marked for re-embedding"})");
  }
  // A file without a record gets a new one: processing, both times zero and no error.
  EXPECT_EQ(Scalar("SELECT status || ',' || begin_time || ',' || end_time || ',' || "
                   "COALESCE(error, '<null>') FROM file_embeddings WHERE file_id = " +
                   std::to_string(fresh)),
            "processing,0,0,<null>");
  // The begin time is reset: it is the claim token that a running pass must still hold.
  EXPECT_EQ(Scalar("SELECT id || ',' || status || ',' || begin_time || ',' || error "
                   "FROM file_embeddings WHERE file_id = " + std::to_string(failed)),
            std::to_string(status_id) + ",processing,0,boom");
  // Two records in all: the failed file's existing record is updated in place (same id), not
  // joined by a second one.
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_embeddings"), "2");
}

TEST_F(ManagementRoutesPgTest, FailedJsonAndRetryFailed) {
  Serve();
  // With no failed files, the list is an empty array and retry reports zero affected files.
  EXPECT_EQ(GetJson("/embedding/failed.json"), json::array());
  auto retry = Post("/embedding/retry-failed", "");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->body,
            R"({"status":"success","message":"Failed files marked for retry","affected_files":0})");

  // two.txt is added first, so its lower id puts it ahead of one.pdf in the list despite the
  // names.
  int64_t f2 = AddFile("alice", "two.txt", 20);
  int64_t f1 = AddFile("alice", "one.pdf", 10);
  int64_t e1 = SetStatus(f1, "failed", "bad pdf", 5);
  SetStatus(f2, "failed");
  // The finished file and bob's failed file must both stay out of the list. Bob's file must also
  // be left failed by retry.
  SetStatus(AddFile("alice", "ok.txt", 1), "finish");
  int64_t bobs = AddFile("bob", "b.txt", 1);
  SetStatus(bobs, "failed", "x");

  json failed = GetJson("/embedding/failed.json");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["file_id"], f2);  // ordered by file id
  EXPECT_EQ(failed[1]["file_id"], f1);
  // Each entry merges the file's metadata (name, path, ext, size) with its status record (status,
  // error, times). An error that was never set comes back as null.
  json want = {{"begin_time", 5},   {"created_at", 10},    {"deleted_at", nullptr},
               {"end_time", 0},     {"error", "bad pdf"}, {"ext", ".pdf"},
               {"file_id", f1},     {"id", e1},            {"mime", "application/octet-stream"},
               {"modify_time", 3},  {"name", "one.pdf"},   {"path", "one.pdf"},
               {"sha256", ""},      {"size", 10},          {"status", "failed"},
               {"uid", "alice"},    {"updated_at", 11}};
  EXPECT_EQ(failed[1], want);
  EXPECT_TRUE(failed[0]["error"].is_null());
  // Keys come in alphabetical order.
  auto res = Get("/embedding/failed.json");
  // Offset 1 is just past the opening '[': the first object must begin with begin_time.
  EXPECT_EQ(res->body.find("{\"begin_time\""), 1u);

  retry = Post("/embedding/retry-failed", "");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 200);
  EXPECT_EQ(retry->body,
            R"({"status":"success","message":"Failed files marked for retry","affected_files":2})");
  EXPECT_EQ(GetJson("/embedding/failed.json"), json::array());
  EXPECT_EQ(Scalar("SELECT string_agg(status, ',' ORDER BY file_id) FROM file_embeddings "
                   "WHERE file_id IN (" + std::to_string(f1) + "," + std::to_string(f2) + ")"),
            "pending,pending");
  EXPECT_EQ(Scalar("SELECT status FROM file_embeddings WHERE file_id = " + std::to_string(bobs)),
            "failed");
  // Retry changes updated_at as well, so the 11 seen in the listing before the retry must no
  // longer hold.
  EXPECT_NE(Scalar("SELECT updated_at FROM file_embeddings WHERE file_id = " + std::to_string(f1)),
            "11");
}

}  // namespace
}  // namespace semsearch::embedding

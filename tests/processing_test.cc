// Indexing with the real binary against model services that misbehave, hang or are down, and a
// catalogued file that is swapped for a link leading out of its owner's home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "stack.h"

namespace semsearch::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string StatusOf(Stack& stack, const std::string& uid, const std::string& path) {
  return stack.Sql("SELECT e.status FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id "
                   "WHERE m.uid = '" + uid + "' AND m.path = '" + path + "'");
}

std::string AllStates(Stack& stack) {
  return stack.Sql("SELECT string_agg(m.path || '=' || COALESCE(e.status, '-') || ':' || COALESCE(e.error, ''), E'\\n') "
                   "FROM file_metadata m LEFT JOIN file_embeddings e ON e.file_id = m.id");
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ProcessingServiceTest, BrokenRepliesFailReadablyAndSwappedFilesAreNeverRead) {
  if (!Stack::Configured()) GTEST_SKIP() << "SEMSEARCH_TEST_PG* not set";
  Stack stack;
  const std::string docs = stack.home("alice") + "/Documents/";
  Write(docs + "standin-error-bytes.txt", "one");
  Write(docs + "standin-bad-json.txt", "two");
  Write(docs + "zz-notes.txt", "harbour lanterns at dusk");
  Write(docs + "plain.txt", "ordinary words about bicycles");
  Write((stack.dir() / "outside" / "secret.txt").string(), "zebra quantum xylophone");
  ASSERT_TRUE(stack.Start()) << stack.ServiceOutput();

  // Each broken reply fails its own file; the files after them are indexed.
  ASSERT_TRUE(Stack::Eventually(
      [&] {
        return StatusOf(stack, "alice", "Documents/zz-notes.txt") == "finish" &&
               StatusOf(stack, "alice", "Documents/plain.txt") == "finish";
      },
      std::chrono::seconds(120)))
      << AllStates(stack);
  auto client = stack.Client();
  auto failed = client.Get("/embedding/failed.json", Stack::As("alice"));
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->status, 200) << failed->body;
  std::map<std::string, std::string> errors;
  for (const auto& row : json::parse(failed->body)) errors[row["path"]] = row["error"];
  ASSERT_EQ(errors.size(), 2u) << failed->body;
  EXPECT_NE(errors["Documents/standin-error-bytes.txt"].find(
                "unexpected status: code: 500, body: stand-in failure \xEF\xBF\xBD\xEF\xBF\xBD after the nul"),
            std::string::npos)
      << errors["Documents/standin-error-bytes.txt"];
  EXPECT_NE(errors["Documents/standin-bad-json.txt"].find("failed to read response: "), std::string::npos)
      << errors["Documents/standin-bad-json.txt"];

  // The indexed file is swapped for a link to a file outside the home, and re-embedded.
  std::string id = stack.Sql("SELECT id FROM file_metadata WHERE uid = 'alice' AND path = 'Documents/plain.txt'");
  ASSERT_FALSE(id.empty());
  fs::remove(docs + "plain.txt");
  fs::create_symlink(stack.dir() / "outside" / "secret.txt", docs + "plain.txt");
  auto reembed = client.Post("/embedding/reembed", Stack::As("alice"), R"({"file_id": )" + id + "}",
                             "application/json");
  ASSERT_TRUE(reembed);
  ASSERT_EQ(reembed->status, 200) << reembed->body;
  ASSERT_TRUE(Stack::Eventually(
      [&] { return stack.Sql("SELECT count(*) FROM file_metadata WHERE id = " + id) == "0"; },
      std::chrono::seconds(60)))
      << AllStates(stack);
  EXPECT_EQ(stack.Sql("SELECT count(*) FROM bgem3_embeddings WHERE file_id = " + id), "0");
  EXPECT_EQ(stack.Sql("SELECT count(*) FROM bgem3_embeddings WHERE text_chunk_text LIKE '%zebra%'"), "0");
  auto search = client.Get("/embedding/search?q=zebra%20quantum%20xylophone", Stack::As("alice"));
  ASSERT_TRUE(search);
  ASSERT_EQ(search->status, 200) << search->body;
  // The reply repeats the query's words; its hits must not hold them.
  std::string hits = json::parse(search->body)["data"].dump();
  EXPECT_EQ(hits.find("zebra"), std::string::npos) << search->body;
  EXPECT_EQ(hits.find("plain.txt"), std::string::npos) << search->body;
}

TEST(ProcessingServiceTest, HungModelServiceFreesTheSchedulerWithinItsLimit) {
  if (!Stack::Configured()) GTEST_SKIP() << "SEMSEARCH_TEST_PG* not set";
  Stack stack;
  stack.SetEnv("APP_TEXT_EMBED_TIMEOUT", "2");
  stack.SetEnv("APP_MODEL_CONNECT_TIMEOUT", "2");
  // The stand-in holds the hung file's requests far longer than this test may take.
  stack.SetModelsHangLimit(std::chrono::seconds(600));
  Write(stack.home("alice") + "/Documents/standin-hang.txt", "never answered");
  ASSERT_TRUE(stack.Start()) << stack.ServiceOutput();
  ASSERT_TRUE(Stack::Eventually(
      [&] { return StatusOf(stack, "alice", "Documents/standin-hang.txt") == "processing"; },
      std::chrono::seconds(120)))
      << AllStates(stack);
  // While the stand-in holds that request (10 minutes), another file arrives: the 2 s limit frees
  // the scheduler for it long before the stand-in would answer.
  auto client = stack.Client();
  httplib::MultipartFormDataItems items = {{"file", "answered right away", "after.txt", "text/plain"}};
  auto upload = client.Post("/file/upload", Stack::As("alice"), items);
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->status, 200) << upload->body;
  // The upload is stored under a generated name: it is the one other file.
  ASSERT_TRUE(Stack::Eventually(
      [&] {
        return stack.Sql("SELECT count(*) FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id "
                         "WHERE m.path <> 'Documents/standin-hang.txt' AND e.status = 'finish'") == "1";
      },
      std::chrono::seconds(180)))
      << AllStates(stack);
  // Timed out, not failed: it waits as "pending" (or is being tried again).
  std::string hung = StatusOf(stack, "alice", "Documents/standin-hang.txt");
  EXPECT_TRUE(hung == "pending" || hung == "processing") << AllStates(stack);
}

TEST(ProcessingServiceTest, ModelServicesDownForAWhileLeaveFilesPendingNotFailed) {
  if (!Stack::Configured()) GTEST_SKIP() << "SEMSEARCH_TEST_PG* not set";
  Stack stack;
  stack.SetStartModels(false);
  const std::string docs = stack.home("alice") + "/Documents/";
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) Write(docs + name, std::string("text of ") + name);
  ASSERT_TRUE(stack.Start()) << stack.ServiceOutput();
  // The scheduler meets the outage: files go back to "pending".
  ASSERT_TRUE(Stack::Eventually(
      [&] { return stack.Sql("SELECT count(*) FROM file_embeddings WHERE status = 'pending'") != "0"; },
      std::chrono::seconds(120)))
      << AllStates(stack);
  ASSERT_TRUE(stack.StartModels());
  ASSERT_TRUE(Stack::Eventually(
      [&] { return stack.Sql("SELECT count(*) FROM file_embeddings WHERE status = 'finish'") == "3"; },
      std::chrono::seconds(150)))
      << AllStates(stack);
  EXPECT_EQ(stack.Sql("SELECT count(*) FROM file_embeddings WHERE status = 'failed'"), "0");
  std::string log = stack.ServiceOutput();
  EXPECT_NE(log.find("model service unreachable, indexing paused"), std::string::npos);
  EXPECT_NE(log.find("model services answer again, indexing resumed"), std::string::npos);
}

}  // namespace
}  // namespace semsearch::testing

// Text search: grouping per file, pages, reranking, the keyword service failing or hanging,
// and how the query string is read and refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "search/testing/search_fixture.h"

namespace semsearch::search {
namespace {

using nlohmann::json;
using testing::SearchTest;

// All files but o.pdf belong to alice, the user requests run as unless one is passed, so bob's
// 0.99 chunk never shows. Scores are similarities and distance is one minus score: c's 0.29 sits
// at 0.71 and is cut, while a's 0.5 chunk (distance 0.5) stays.
TEST_F(SearchTest, TextSearchGroupsPerFileOrdersByNearestChunkAndCutsAtDistance) {
  int64_t a = AddFile("docs/a.pdf");
  // The empty fourth argument stores no media type, and the reply fills one in from the .txt
  // extension.
  int64_t b = AddFile("docs/b.txt", true, "alice", "");
  int64_t c = AddFile("docs/c.pdf");
  int64_t other = AddFile("docs/o.pdf", true, "bob");
  AddChunk(a, 0, "a far", 0.5);
  AddChunk(a, 1, "a near", 0.9);
  AddChunk(b, 0, "b nearest", 0.95);
  AddChunk(c, 0, "c too far", 0.29);  // distance 0.71: beyond the limit
  AddChunk(other, 0, "bob's", 0.99, "bob");  // another user's

  Reply r = Get("/embedding/search?q=hello%20world&rerank=false");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Groups are ordered by their best chunk: b's 0.95 beats a's 0.9, so b comes first though a was
  // added earlier.
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{b, a}));
  // total counts matching files, not chunks: three hits in two groups give 2.
  EXPECT_EQ(r.body["total"], 2);
  EXPECT_EQ(r.body["offset"], 0);
  // With no limit or offset in the query the reply echoes the defaults 100 and 0.
  EXPECT_EQ(r.body["limit"], 100);
  EXPECT_EQ(r.body["error"], "");
  // The decoded query "hello world" is split on the space into the keyword list.
  EXPECT_EQ(r.body["words"], json({"hello", "world"}));
  EXPECT_EQ(r.body["stat"]["findService"], 0);
  // Group keys: the file record at the top level, then the hits.
  const json& ga = r.body["data"][1];
  EXPECT_EQ(ga["path"], "docs/a.pdf");
  EXPECT_EQ(ga["uid"], "alice");
  // Within a group hits run from nearest to farthest, so "a near" (0.9) precedes "a far" (0.5).
  ASSERT_EQ(ga["data"].size(), 2u);
  EXPECT_EQ(ga["data"][0]["text_chunkText"], "a near");
  EXPECT_EQ(ga["data"][0]["text_chunkIndex"], 1);
  EXPECT_EQ(ga["data"][0]["page_idx"], 11);
  EXPECT_NEAR(ga["data"][0]["score"].get<double>(), 0.9, 1e-4);
  // With rerank off the rerank_score field is still present, as 0.
  EXPECT_EQ(ga["data"][0]["rerank_score"], 0);
  EXPECT_EQ(ga["data"][0]["id"], 0);
  EXPECT_EQ(ga["data"][1]["text_chunkText"], "a far");
  // An empty media type is shown as guessed from the extension.
  EXPECT_EQ(r.body["data"][0]["mime"], "text/plain");
  // No reranker call with rerank off.
  EXPECT_EQ(models_.rerank_calls, 0);

  // Key order of the envelope, a group, an item and the timings.
  auto keys = [](const nlohmann::ordered_json& j) {
    // ordered_json keeps keys in insertion order, so walking it with iterators yields them in the
    // order the server wrote them.
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
  };
  // r.body is a plain json, whose object keys are kept sorted, so the raw text is parsed again to
  // see the order on the wire.
  auto ordered = nlohmann::ordered_json::parse(r.raw);
  EXPECT_EQ(keys(ordered), (std::vector<std::string>{"total", "data", "offset", "limit", "error", "stat",
                                                     "words"}));
  EXPECT_EQ(keys(ordered["data"][0]),
            (std::vector<std::string>{"id", "createdAt", "updatedAt", "uid", "path", "name", "mime", "size",
                                      "modifyTime", "sha256", "ext", "data"}));
  EXPECT_EQ(keys(ordered["data"][0]["data"][0]),
            (std::vector<std::string>{"id", "createdAt", "updatedAt", "fileId", "text_chunkIndex",
                                      "text_chunkText", "page_idx", "score", "rerank_score"}));
  // Only queryEmbedding and search are checked to be positive below; rerank, findService and words
  // are checked here just for their place.
  EXPECT_EQ(keys(ordered["stat"]),
            (std::vector<std::string>{"queryEmbedding", "findService", "search", "rerank", "words"}));
  EXPECT_GT(ordered["stat"]["queryEmbedding"].get<double>(), 0);
  EXPECT_GT(ordered["stat"]["search"].get<double>(), 0);
}

// File i's best chunk scores 0.9 - 0.05i (0.9, 0.85, 0.8, 0.75, 0.7), so files rank f0 to f4; each
// also has a 0.4 chunk at distance 0.6, inside the cut.
TEST_F(SearchTest, TextSearchPagesOverFilesAndKeepsTheTotal) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(AddFile("f" + std::to_string(i) + ".pdf"));
    AddChunk(ids.back(), 0, "t" + std::to_string(i), 0.9 - 0.05 * i);
    AddChunk(ids.back(), 1, "u" + std::to_string(i), 0.4);
  }
  Reply r = Get("/embedding/search?q=x&rerank=false&limit=2&offset=1");
  ASSERT_EQ(r.status, 200) << r.raw;
  // offset=1 skips f0 and limit=2 takes f1 and f2: paging counts files, not chunks.
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{ids[1], ids[2]}));
  // total stays at all 5 matching files, not the 2 on the page.
  EXPECT_EQ(r.body["total"], 5);
  EXPECT_EQ(r.body["limit"], 2);
  EXPECT_EQ(r.body["offset"], 1);
  // Paging does not split a group: f1 keeps both of its chunks.
  EXPECT_EQ(r.body["data"][0]["data"].size(), 2u);
}

// With no rerank parameter reranking is on: the vector order a, b, c (0.95, 0.9, 0.85) gives way
// to the rerank scores 0.1, 0.2, 0.9, giving c, b, a.
TEST_F(SearchTest, RerankReordersFilesByTheirBestChunk) {
  int64_t a = AddFile("a.pdf");
  int64_t b = AddFile("b.pdf");
  int64_t c = AddFile("c.pdf");
  AddChunk(a, 0, "alpha", 0.95);
  AddChunk(b, 0, "beta", 0.9);
  AddChunk(c, 0, "gamma", 0.85);
  models_.rerank_scores = {{"alpha", 0.1f}, {"beta", 0.2f}, {"gamma", 0.9f}};
  Reply r = Get("/embedding/search?q=x");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{c, b, a}));
  EXPECT_NEAR(r.body["data"][0]["data"][0]["rerank_score"].get<double>(), 0.9, 1e-6);
  // One reranker call covers the whole page.
  EXPECT_EQ(models_.rerank_calls, 1);

  // rerank present with any value but "true" turns it off.
  for (const char* v : {"1", "TRUE", ""}) {
    // Only the exact lowercase "true" keeps it on; "1", "TRUE" and an empty value keep vector
    // order with no further reranker call.
    Reply off = Get(std::string("/embedding/search?q=x&rerank=") + v);
    EXPECT_EQ(FileIds(off.body), (std::vector<int64_t>{a, b, c})) << v;
  }
  EXPECT_EQ(models_.rerank_calls, 1);

  // One file in the page: the reranker is not asked.
  Reply one = Get("/embedding/search?q=x&limit=1");
  // The page holds a alone (limit=1), so there is nothing to reorder and rerank_score stays 0
  // though rerank is on.
  EXPECT_EQ(FileIds(one.body), (std::vector<int64_t>{a}));
  EXPECT_EQ(one.body["data"][0]["data"][0]["rerank_score"], 0);
  EXPECT_EQ(models_.rerank_calls, 1);
}

// The keyword service fails on the query "broken words"; the search still answers 200, with words
// null and the vector hits intact.
TEST_F(SearchTest, FailingKeywordServiceGivesNullWords) {
  int64_t a = AddFile("a.pdf");
  AddChunk(a, 0, "alpha", 0.95);
  Reply r = Get("/embedding/search?q=broken%20words&rerank=false");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["words"].is_null());
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{a}));
}

// Accepts connections and never answers them.
class SilentListener {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free loopback port, which getsockname then
  // reads back. Nothing ever calls accept, so clients connect through the backlog of 16 and then
  // wait for a reply that never comes.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the listening socket drops any connections still queued in its backlog.
  ~SilentListener() { ::close(fd_); }
  // Host and port in the form StartService takes for the keyword service address.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The keyword service is pointed at the silent listener with a 300 ms limit, so the words lookup
// must give up on its own and the search go on without keywords.
TEST_F(SearchTest, HungKeywordServiceCostsAtMostItsTimeLimit) {
  SilentListener hung;
  StartService("0.2.19", hung.Address(), std::chrono::milliseconds(300));
  int64_t a = AddFile("a.pdf");
  AddChunk(a, 0, "alpha", 0.95);
  // steady_clock is used so the measured time cannot jump with wall-clock changes.
  const auto start = std::chrono::steady_clock::now();
  Reply r = Get("/embedding/search?q=alpha&rerank=false");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body["words"].is_null());
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{a}));
  // The call waited for the limit (a client's timer may fire a little before 300 ms by our clock).
  EXPECT_GE(r.body["stat"]["words"].get<double>(), 0.2);
  // The limit plus the search itself, with room for a busy machine; without a limit the request
  // would hang until the test client's own 30-second limit.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// Each parameter is split at its first '=' only, so q is "E=mc2" and path is "docs/a=b.txt". Only
// that file is returned, though docs/a.txt scores higher at 0.95, and the words list keeps E=mc2
// whole.
TEST_F(SearchTest, EqualsSignsInQueryValuesBelongToTheValue) {
  int64_t odd = AddFile("docs/a=b.txt");
  int64_t other = AddFile("docs/a.txt");
  AddChunk(odd, 0, "alpha", 0.9);
  AddChunk(other, 0, "beta", 0.95);
  Reply r = Get("/embedding/search?q=E=mc2&rerank=false&path=docs/a=b.txt");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{odd}));
  EXPECT_EQ(r.body["words"], json({"E=mc2"}));
}

// fileId and path each narrow the search to one file: a's 0.8 is returned alone though b scores
// 0.9.
TEST_F(SearchTest, TextSearchByFileIdOrPath) {
  int64_t a = AddFile("docs/a.pdf");
  int64_t b = AddFile("docs/b.pdf");
  AddChunk(a, 0, "alpha", 0.8);
  AddChunk(b, 0, "beta", 0.9);
  EXPECT_EQ(FileIds(Get("/embedding/search?q=x&rerank=false&fileId=" + std::to_string(a)).body),
            (std::vector<int64_t>{a}));
  EXPECT_EQ(FileIds(Get("/embedding/search?q=x&rerank=false&path=docs/a.pdf").body),
            (std::vector<int64_t>{a}));
  // Another user's file id finds nothing.
  Reply bob = Get("/embedding/search?q=x&rerank=false&fileId=" + std::to_string(a), "bob");
  // bob asking for alice's file id gets a 200 with no groups, not an error; total reads 100, as in
  // the all-filtered case.
  EXPECT_EQ(bob.status, 200);
  EXPECT_TRUE(bob.body["data"].empty());
  EXPECT_EQ(bob.body["total"], 100);
}

// Each case must answer 400 with a body that is exactly {"err": text} and nothing more. A fileId
// of -1 beside an existing path is still refused, and type=ocr with an unknown image gives "record
// not found" instead.
TEST_F(SearchTest, BadRequestsAnswer400WithTheErrorText) {
  int64_t a = AddFile("a.pdf");
  AddChunk(a, 0, "alpha", 0.8);
  struct Case {
    std::string target;
    std::string err;
  } cases[] = {
      {"/embedding/search", "query is empty"},
      {"/embedding/search?q=", "query is empty"},
      {"/embedding/search?q=x&path=nope.pdf", "fileId or path not found"},
      {"/embedding/search?q=x&fileId=-1&path=a.pdf", "fileId or path not found"},
      {"/embedding/search?q=x&type=ocr&path=nope.png", "record not found"},
  };
  for (const auto& c : cases) {
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, json({{"err", c.err}})) << c.target << " " << r.raw;
  }
  // A negative offset reaches the database, which refuses it.
  Reply neg = Get("/embedding/search?q=x&offset=-1");
  // -1 parses as a valid integer, so it is not defaulted; the database refuses it, and its error
  // text, which mentions OFFSET, is passed back in err.
  EXPECT_EQ(neg.status, 400);
  EXPECT_NE(neg.body["err"].get<std::string>().find("OFFSET"), std::string::npos) << neg.raw;
  // Unparsable numbers fall back to their defaults.
  Reply junk = Get("/embedding/search?q=x&limit=abc&offset=zz&fileId=q&rerankThreshold=w&rerank=false");
  // Unparsable numbers fall back to their defaults instead of causing a 400, so limit 100 and
  // offset 0 are echoed.
  EXPECT_EQ(junk.status, 200);
  EXPECT_EQ(junk.body["limit"], 100);
  EXPECT_EQ(junk.body["offset"], 0);
  // Query-embedding failure.
  models_.fail_embedding = true;
  // A failing query embedding refuses the request with 400 and a non-empty err.
  Reply fail = Get("/embedding/search?q=x");
  EXPECT_EQ(fail.status, 400);
  EXPECT_FALSE(fail.body["err"].get<std::string>().empty());
}

// ParseIntOr accepts at most one leading sign followed by decimal digits, with leading zeros
// allowed. Empty text, any space, a lone or doubled sign, hex, an underscore or a value beyond the
// int64 range all give the fallback, 100 here.
TEST_F(SearchTest, ParsesNumbersLikeTheQueryStrings) {
  struct IntCase {
    const char* text;
    int64_t want;
  } ints[] = {
      {"12", 12},  {"-1", -1},  {"+3", 3},    {"007", 7},   {"-0", 0},   {"", 100},
      {"1x", 100}, {" 1", 100}, {"1 ", 100},  {"+", 100},   {"-", 100},  {"++3", 100},
      {"+-3", 100}, {"-+3", 100}, {"--3", 100}, {"0x10", 100}, {"1_0", 100},
      {"99999999999999999999", 100},
  };
  for (const auto& c : ints) EXPECT_EQ(ParseIntOr(c.text, 100), c.want) << '"' << c.text << '"';
  // ParseFloatOr likewise rejects a leading space rather than skipping it.
  EXPECT_EQ(ParseFloatOr("0.5", 0), 0.5);
  EXPECT_EQ(ParseFloatOr("x", 0), 0);
  EXPECT_EQ(ParseFloatOr(" 1", 0), 0);
}

}  // namespace
}  // namespace semsearch::search

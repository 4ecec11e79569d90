/*
 * Integration tests of UserConfigManager against a real PostgreSQL database, driving the routes
 * over HTTP through a test server. The fixture wires a fake user directory whose admin answers and
 * call count a test can change. Start builds the manager with NewUserConfigManager and mounts its
 * routes under /user behind the auth middleware. Tests that seed rows run InitUserConfig and
 * insert before Start, so LoadAll sees those rows. Helpers send GET and PUT with the user header
 * and count a uid's rows straight from the table.
 */
#include "userconfig/user_config_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "http/middleware.h"
#include "http/testing/test_server.h"
#include "store/testing/pg_test_db.h"
#include "userconfig/user_config_limits.h"

namespace semsearch::userconfig {
namespace {

using Json = nlohmann::ordered_json;

// The platform's answers, changeable during a test.
class FakeUserDirectory final : public gateway::UserDirectory {
 public:
  // Lists every uid that was set, admin or not, in map order.
  Result<std::vector<std::string>> GetUids() const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> uids;
    for (const auto& [uid, admin] : admins_) uids.push_back(uid);
    return uids;
  }
  // Every call is counted, so a test can prove that the GET route asks on each request; a uid that
  // was never set is not admin.
  bool IsAdmin(const std::string& uid) const override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    auto it = admins_.find(uid);
    return it != admins_.end() && it->second;
  }
  void Set(const std::string& uid, bool admin) {
    std::lock_guard<std::mutex> lock(mu_);
    admins_[uid] = admin;
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  // Mutable so the const overrides can lock; the handlers call in from the server's threads.
  mutable std::mutex mu_;  // guards admins_ and calls_
  std::map<std::string, bool> admins_;
  mutable int calls_ = 0;
};

class UserConfigManagerTest : public store::testing::PgTest {
 protected:
  // Stops early when the base fixture has skipped the test, for example without a reachable
  // database.
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    directory_.Set("alice", true);
    directory_.Set("bob", false);
  }
  // Torn down in reverse order of dependence: the server serves the router, whose handlers capture
  // the manager, and the database goes last.
  void TearDown() override {
    server_.reset();
    router_.reset();
    manager_.reset();
    PgTest::TearDown();
  }

  // Builds the manager (schema step and cache) and serves its routes under /user.
  void Start() {
    // The schema step and LoadAll both run here, so rows inserted before Start are already in the
    // cache.
    auto manager = NewUserConfigManager(db(), &directory_, settings_);
    ASSERT_TRUE(manager.ok()) << manager.error().message();
    manager_ = std::move(manager).value();
    router_ = std::make_unique<http::Router>();
    // The middleware puts the header's uid into the context that the handlers read with kUidKey; a
    // request without it gets 401.
    auto group = router_->Group("/user", {http::AuthMiddleware("/home/")});
    manager_->Register(group);
    server_ = std::make_unique<http::testing::TestServer>(*router_);
  }

  struct Reply {
    int status = 0;
    std::string body;
    Json json() const { return Json::parse(body); }
  };

  Reply Get(const std::string& uid) {
    auto client = server_->Client();
    httplib::Headers headers;
    // An empty uid sends no header at all, for the refusal test.
    if (!uid.empty()) headers.emplace("X-Zq-User-Id", uid);
    auto res = client.Get("/user/config", headers);
    // A transport failure gives status 0 and an empty body, which fails any status check.
    if (!res) return {};
    return {res->status, res->body};
  }

  Reply Put(const std::string& uid, const std::string& body) {
    auto client = server_->Client();
    auto res = client.Put("/user/update", {{"X-Zq-User-Id", uid}}, body, "application/json");
    if (!res) return {};
    return {res->status, res->body};
  }

  // Reads the table directly, bypassing the manager, and gives -1 when the query fails.
  int64_t Count(const std::string& uid) {
    auto rows = db().Query("SELECT count(*) AS n FROM user_configs WHERE uid = ?", uid);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? rows->Get<int64_t>(0, "n").value_or(-1) : -1;
  }

  Settings settings_;
  FakeUserDirectory directory_;
  std::unique_ptr<UserConfigManager> manager_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

// Header columns come first (id, the three bigint timestamps), then the schema's fields in
// declaration order with their SQL types.
TEST_F(UserConfigManagerTest, SchemaStepCreatesTheTableAndIndex) {
  Start();
  auto cols = db().Query(
      "SELECT column_name, data_type FROM information_schema.columns "
      "WHERE table_name = 'user_configs' ORDER BY ordinal_position");
  ASSERT_TRUE(cols.ok()) << cols.error().message();
  std::vector<std::string> got;
  for (int i = 0; i < cols->size(); ++i) {
    got.push_back(std::string(cols->Text(i, "column_name")) + " " + std::string(cols->Text(i, "data_type")));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "id bigint", "created_at bigint", "updated_at bigint", "deleted_at bigint",
                     "uid text", "disable_rag boolean", "ignore_patterns jsonb",
                     "filechat_config text", "enable_external_media boolean",
                     "enable_local_sync boolean"}));
  auto idx = db().Query("SELECT 1 FROM pg_indexes WHERE tablename = 'user_configs' AND indexname = ?",
                        "idx_user_configs_uid");
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(idx->size(), 1);
  // Running the step again on the existing table changes nothing and succeeds.
  EXPECT_TRUE(InitUserConfig(db()).ok());
}

// Admin status decides disableRAG only on insert: the admin gets false, while a non-admin and a
// uid the directory doesn't know both get true.
TEST_F(UserConfigManagerTest, FirstGetInsertsByAdminStatusAndLaterGetsAnswerTheSameRecord) {
  Start();
  struct Case {
    const char* uid;
    bool disable_rag;
  };
  for (const Case& c : {Case{"alice", false}, Case{"bob", true}, Case{"carol", true}}) {
    SCOPED_TRACE(c.uid);
    Reply first = Get(c.uid);
    ASSERT_EQ(first.status, 200) << first.body;
    Json j = first.json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // ordered_json keeps the reply's key order, which shows that deleted_at is left out and that
    // the fields follow the schema.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "createdAt", "updatedAt", "uid", "disableRAG",
                                              "ignorePatterns", "filechatConfig",
                                              "enableExternalMedia", "enableLocalSync"}));
    EXPECT_GT(j["id"].get<int64_t>(), 0);
    EXPECT_GT(j["createdAt"].get<int64_t>(), 0);
    EXPECT_EQ(j["uid"], c.uid);
    EXPECT_EQ(j["disableRAG"], c.disable_rag);
    EXPECT_TRUE(j["ignorePatterns"].is_null());
    EXPECT_EQ(j["filechatConfig"], "");
    EXPECT_TRUE(j["enableExternalMedia"].is_null());
    EXPECT_TRUE(j["enableLocalSync"].is_null());
    EXPECT_EQ(Count(c.uid), 1);
  }

  // The platform changes its mind; the stored record stays as it is.
  directory_.Set("alice", false);
  directory_.Set("bob", true);
  // The directory's answers flip after the rows exist, yet disableRAG keeps its first value; the
  // two GETs per user give identical bodies, and all four requests still call IsAdmin.
  int calls = directory_.calls();
  for (const char* uid : {"alice", "bob"}) {
    Reply a = Get(uid);
    Reply b = Get(uid);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.json()["disableRAG"], std::string(uid) == "bob");
    EXPECT_EQ(Count(uid), 1);
  }
  EXPECT_EQ(directory_.calls(), calls + 4);  // asked on every request

  // GET does not touch the cache: a record made after start has no entry.
  EXPECT_TRUE(manager_->GetUserIgnorePatterns("carol").empty());
  // This row was inserted by GET after start, so the user has no cache entry and not even .media
  // is ignored.
  EXPECT_FALSE(manager_->IgnoreMatch("carol", ".media/disk1/movie.mp4"));
}

// In each round eight threads wait on a counter until all have a client, then send at once;
// without the lock in FirstOrCreate two of them could each see no row and insert one.
TEST_F(UserConfigManagerTest, ConcurrentFirstGetsMakeOneRecord) {
  Start();
  // Several rounds of simultaneous first requests, each round for a new user.
  for (int round = 0; round < 10; ++round) {
    const std::string uid = "dave" + std::to_string(round);
    std::atomic<int> ready{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto client = server_->Client();
        ready++;
        while (ready < 8) std::this_thread::yield();
        auto res = client.Get("/user/config", {{"X-Zq-User-Id", uid}});
        if (res && res->status == 200) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 8);
    EXPECT_EQ(Count(uid), 1) << uid;
  }
}

// Both routes answer 401 before any handler runs, so even GET inserts no row.
TEST_F(UserConfigManagerTest, MissingUserHeaderIsRefused) {
  Start();
  EXPECT_EQ(Get("").status, 401);
  auto client = server_->Client();
  auto res = client.Put("/user/update", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  auto rows = db().Query("SELECT count(*) AS n FROM user_configs");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Get<int64_t>(0, "n").value_or(-1), 0);
}

// The body's uid and id are ignored. "/Photos/2020" loses its slash and "//twice" keeps one;
// "[abc" is stored but logged once as a bad glob; the disabled "*.tmp" is stored but is not in
// force.
TEST_F(UserConfigManagerTest, UpdateStoresPatternsAndRefreshesTheCache) {
  Start();
  ASSERT_EQ(Get("alice").status, 200);
  logging::Capture capture;
  Reply r = Put("alice", R"({"ignorePatterns":[{"pattern":"/Photos/2020"},{"pattern":"//twice"},)"
                         R"({"pattern":"[abc"},{"pattern":"*.tmp","disable":true}],"uid":"mallory","id":999})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["uid"], "alice");
  EXPECT_NE(j["id"], 999);
  EXPECT_EQ(j["disableRAG"], false);  // kept from the record GET made
  EXPECT_EQ(j["ignorePatterns"].dump(),
            R"([{"pattern":"Photos/2020","disable":null},{"pattern":"/twice","disable":null},)"
            R"({"pattern":"[abc","disable":null},{"pattern":"*.tmp","disable":true}])");
  EXPECT_EQ(Count("mallory"), 0);
  EXPECT_EQ(Count("alice"), 1);
  EXPECT_EQ(capture.Count("parse glob pattern error"), 1) << capture.Text();

  // Compiled, enabled patterns come first, then both special directories, since neither switch is
  // set.
  EXPECT_EQ(manager_->GetUserIgnorePatterns("alice"),
            (std::vector<std::string>{"Photos/2020", "/twice", ".media/*", ".oneway-sync/*"}));
  struct Case {
    const char* path;
    bool ignored;
  };
  for (const Case& c : {Case{"Photos/2020/a.jpg", true}, Case{"Photos/2021/a.jpg", false},
                        Case{"Photos/20201/a.jpg", false}, Case{"a.tmp", false},
                        Case{".media/disk1/movie.mp4", true}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(manager_->IgnoreMatch("alice", c.path), c.ignored);
  }

  // The stored record is what GET answers now.
  Reply g = Get("alice");
  // GET now answers the very row that the update returned, byte for byte.
  EXPECT_EQ(g.body, r.body);

  // Enabling external media takes its pattern out of force.
  Reply media = Put("alice", R"({"enableExternalMedia":true})");
  ASSERT_EQ(media.status, 200) << media.body;
  EXPECT_FALSE(manager_->IgnoreMatch("alice", ".media/disk1/movie.mp4"));
  EXPECT_TRUE(manager_->IgnoreMatch("alice", "Photos/2020/a.jpg"));
}

// The first PUT inserts, since there is no row yet, and the steps then update that one row, whose
// id never changes. The expected texts show that false is written, while null or an empty string
// keeps the stored value, and that an empty list replaces the patterns.
TEST_F(UserConfigManagerTest, PartialUpdatesKeepTheOtherFields) {
  Start();
  Reply base = Put("bob", R"({"disableRAG":true,"ignorePatterns":[{"pattern":"a"}],)"
                          R"("filechatConfig":"cfg","enableExternalMedia":false})");
  ASSERT_EQ(base.status, 200) << base.body;
  const int64_t id = base.json()["id"];

  struct Step {
    const char* body;
    const char* expected;  // the settings fields after the update
  };
  const Step steps[] = {
      {R"({"enableLocalSync":true})",
       R"({"disableRAG":true,"ignorePatterns":[{"pattern":"a","disable":null}],"filechatConfig":"cfg","enableExternalMedia":false,"enableLocalSync":true})"},
      // false is written; an empty filechatConfig and null values leave the stored ones.
      {R"({"disableRAG":false,"filechatConfig":"","enableLocalSync":null,"ignorePatterns":null})",
       R"({"disableRAG":false,"ignorePatterns":[{"pattern":"a","disable":null}],"filechatConfig":"cfg","enableExternalMedia":false,"enableLocalSync":true})"},
      {R"({"ignorePatterns":[]})",
       R"({"disableRAG":false,"ignorePatterns":[],"filechatConfig":"cfg","enableExternalMedia":false,"enableLocalSync":true})"},
      {R"({})",
       R"({"disableRAG":false,"ignorePatterns":[],"filechatConfig":"cfg","enableExternalMedia":false,"enableLocalSync":true})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    Reply r = Put("bob", s.body);
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["uid"], "bob");
    // The header fields change between steps, so only the settings fields are compared, as compact
    // text in key order.
    for (const char* key : {"id", "createdAt", "updatedAt", "uid"}) j.erase(key);
    EXPECT_EQ(j.dump(), s.expected);
  }
  EXPECT_EQ(Count("bob"), 1);
  EXPECT_EQ(manager_->GetUserIgnorePatterns("bob"), (std::vector<std::string>{".media/*"}));
}

TEST_F(UserConfigManagerTest, UpdateWithoutRecordInsertsTheBody) {
  Start();
  Reply r = Put("erin", R"({"enableLocalSync":true,"ignorePatterns":[{"pattern":"/x/*.log"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["uid"], "erin");
  EXPECT_TRUE(j["disableRAG"].is_null());  // nothing decided
  EXPECT_EQ(j["enableLocalSync"], true);
  EXPECT_EQ(Count("erin"), 1);
  EXPECT_TRUE(manager_->IgnoreMatch("erin", "x/a/b.log"));
  EXPECT_FALSE(manager_->IgnoreMatch("erin", ".oneway-sync/a"));
  EXPECT_TRUE(manager_->IgnoreMatch("erin", ".media/a"));
}

TEST_F(UserConfigManagerTest, BadBodiesAre400AndStoreNothing) {
  Start();
  // Bad JSON, an empty body, a body that isn't an object, and two wrong value types; each reply is
  // an object holding only "err".
  for (const char* body : {"{", "", "[1]", R"({"disableRAG":"no"})", R"({"ignorePatterns":"*.tmp"})"}) {
    SCOPED_TRACE(body);
    Reply r = Put("frank", body);
    EXPECT_EQ(r.status, 400);
    auto j = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j.size(), 1u);
    EXPECT_TRUE(j["err"].is_string());
  }
  // No row is written and no cache entry is made.
  EXPECT_EQ(Count("frank"), 0);
  EXPECT_TRUE(manager_->GetUserIgnorePatterns("frank").empty());
}

TEST_F(UserConfigManagerTest, SettingsBeyondTheLimitsAre400AndChangeNothing) {
  Start();
  ASSERT_EQ(Put("gina", R"({"ignorePatterns":[{"pattern":"keep"}],"filechatConfig":"kept"})").status, 200);
  const std::string stored = Get("gina").body;

  // Builds count patterns, each exactly bytes long: the index and "/" padded with 'p', so no two
  // are equal. For example (2, 4) gives "0/pp" and "1/pp".
  const auto patterns = [](size_t count, size_t bytes) {
    Json list = Json::array();
    for (size_t i = 0; i < count; ++i) {
      std::string p = std::to_string(i) + "/";
      p.resize(bytes, 'p');
      list.push_back({{"pattern", p}});
    }
    return Json{{"ignorePatterns", list}}.dump();
  };
  struct Case {
    std::string body;
    const char* error;  // empty: accepted
  };
  // Each message names the first failing check; in the long-pattern case all three patterns are
  // too long, yet only index 0 is reported, and 64 << 10 gives the 65536 in the message.
  const Case refused[] = {
      {patterns(kMaxIgnorePatterns + 1, 8), "too many ignore patterns: at most 1000"},
      {patterns(3, kMaxIgnorePatternBytes + 1), "ignore pattern 0 is too long: at most 1024 bytes"},
      {Json{{"filechatConfig", std::string(kMaxFilechatConfigBytes + 1, 'f')}}.dump(),
       "filechatConfig is too long: at most 65536 bytes"},
      {R"({"ignorePatterns":[{"pattern":"ok"},{"pattern":"a\u0000b"}]})",
       "ignore pattern 1 must not contain a NUL character"},
      {R"({"filechatConfig":"a\u0000b"})", "filechatConfig must not contain a NUL character"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.error);
    Reply r = Put("gina", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["err"], c.error);
  }
  // Refused bodies change neither the stored row nor the cache entry.
  EXPECT_EQ(Get("gina").body, stored);
  EXPECT_EQ(manager_->GetUserIgnorePatterns("gina"),
            (std::vector<std::string>{"keep", ".media/*", ".oneway-sync/*"}));

  // The limits themselves are allowed.
  Reply largest = Put("gina", patterns(kMaxIgnorePatterns, kMaxIgnorePatternBytes));
  // Exactly at the limits is accepted: 1000 patterns of 1024 bytes each, and a 65536-byte
  // filechatConfig.
  ASSERT_EQ(largest.status, 200);
  EXPECT_EQ(largest.json()["ignorePatterns"].size(), kMaxIgnorePatterns);
  Reply chat = Put("gina", Json{{"filechatConfig", std::string(kMaxFilechatConfigBytes, 'f')}}.dump());
  ASSERT_EQ(chat.status, 200);
  EXPECT_EQ(chat.json()["filechatConfig"].get<std::string>().size(), kMaxFilechatConfigBytes);
}

// The rows are inserted by SQL before Start, so LoadAll builds the cache from them. The test
// accepts either of the two duplicate records as the cached one; RefreshByUid then settles on the
// lowest id.
TEST_F(UserConfigManagerTest, StartLoadsEveryStoredRecord) {
  ASSERT_TRUE(InitUserConfig(db()).ok());
  // Two records of alice: the one loaded last stays in the cache.
  ASSERT_TRUE(db().Exec("INSERT INTO user_configs (uid, ignore_patterns) VALUES (?, ?::jsonb), (?, ?::jsonb), (?, NULL)",
                        "alice", R"([{"pattern":"first","disable":null}])",
                        "alice", R"([{"pattern":"second","disable":null}])", "bob")
                  .ok());
  // With both switches true and no patterns, this user's list is empty.
  ASSERT_TRUE(db().Exec("INSERT INTO user_configs (uid, enable_external_media, enable_local_sync) VALUES (?, true, true)",
                        "carol").ok());
  // A JSON null in the column: no patterns of the user's own, and the others still load.
  ASSERT_TRUE(db().Exec("INSERT INTO user_configs (uid, ignore_patterns) VALUES (?, 'null'::jsonb)", "dan").ok());
  Start();
  EXPECT_EQ(manager_->GetUserIgnorePatterns("dan"),
            (std::vector<std::string>{".media/*", ".oneway-sync/*"}));
  auto alice = manager_->GetUserIgnorePatterns("alice");
  ASSERT_EQ(alice.size(), 3u);
  EXPECT_TRUE(alice[0] == "first" || alice[0] == "second");
  EXPECT_EQ(manager_->GetUserIgnorePatterns("bob"),
            (std::vector<std::string>{".media/*", ".oneway-sync/*"}));
  EXPECT_TRUE(manager_->GetUserIgnorePatterns("carol").empty());

  // RefreshByUid reads the first record (lowest id).
  auto first = manager_->RefreshByUid("alice");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->IgnorePatterns->items.at(0).Pattern, "first");
  EXPECT_EQ(manager_->GetUserIgnorePatterns("alice").at(0), "first");

  logging::Capture capture;
  // A uid without any row gives kRecordNotFound, and the log line names the uid.
  auto none = manager_->RefreshByUid("nobody");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrorKind::kRecordNotFound));
  EXPECT_EQ(capture.Count("read user config error"), 1);
  EXPECT_EQ(capture.Count("uid=nobody"), 1);
}

// The second row's pattern column holds an object, which FromJson refuses. The failed List is
// logged once, and even the readable row of the other user is not cached.
TEST_F(UserConfigManagerTest, UnreadableRecordsLeaveTheCacheEmpty) {
  ASSERT_TRUE(InitUserConfig(db()).ok());
  ASSERT_TRUE(db().Exec("INSERT INTO user_configs (uid, ignore_patterns) VALUES (?, ?::jsonb), (?, ?::jsonb)",
                        "alice", R"([{"pattern":"a","disable":null}])", "bob", R"({"not":"a list"})")
                  .ok());
  logging::Capture capture;
  Start();
  EXPECT_EQ(capture.Count("read user config error"), 1) << capture.Text();
  EXPECT_TRUE(manager_->GetUserIgnorePatterns("alice").empty());
  EXPECT_FALSE(manager_->IgnoreMatch("alice", "a"));
}

}  // namespace
}  // namespace semsearch::userconfig

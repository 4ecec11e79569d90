// The management routes' database tests share this fixture: the catalogue and status tables,
// the routes served with a progress source of the test's choice, and writers of catalogue and
// status rows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/catalogue_store.h"
#include "embedding/management_routes.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/testing/test_server.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/testing/pg_test_db.h"

namespace semsearch::embedding::testing {

using nlohmann::json;

class ManagementRoutesPgTest : public store::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // When the database is absent the test is skipped, and no tables are made.
    if (IsSkipped()) return;
    ASSERT_TRUE(catalog::InitFileManager(db()).ok());
    ASSERT_TRUE(store::AutoMigrate<store::ImageOcr>(db()).ok());
    ASSERT_TRUE(store::AutoMigrate<store::VideoKeyframeCaptionEmbeddingV3>(db()).ok());
    // Status ids and file ids must differ, so that a mix-up of the two shows.
    ASSERT_TRUE(db().Exec("SELECT setval(pg_get_serial_sequence('file_embeddings', 'id'), 500)").ok());
  }

  // Serves the routes with a source and options of the test's choice.
  void Serve(ProgressSource* source = nullptr, ManagementRoutesOptions options = {}) {
    // source_ is always built over cache_, even when a test passes its own source. The routes use
    // the test's source when one is given.
    source_ = std::make_unique<DbProgressSource>(db(), cache_);
    routes_ = std::make_unique<ManagementRoutes>(db(), source ? *source : *source_,
                                                 [this] { rebuilds_++; }, options);
    router_ = std::make_unique<http::Router>();
    // Requests authenticate through the X-Zq-User-Id header that Get and Post set, with "alice" as
    // the default user.
    auto group = router_->Group("/embedding", {http::AuthMiddleware("/tmp/semsearch-test-home/")});
    // The search handler passed to Register answers 200 with the body "search".
    routes_->Register(group, [](http::Context& c) { c.String(200, "search"); });
    server_ = std::make_unique<http::testing::TestServer>(*router_);
  }

  httplib::Result Get(const std::string& path, const std::string& uid = "alice") {
    return server_->Client().Get(path, {{"X-Zq-User-Id", uid}});
  }
  httplib::Result Post(const std::string& path, const std::string& body,
                       const std::string& uid = "alice") {
    return server_->Client().Post(path, {{"X-Zq-User-Id", uid}}, body, "application/json");
  }
  json GetJson(const std::string& path, const std::string& uid = "alice") {
    auto res = Get(path, uid);
    EXPECT_TRUE(res);
    // A failed request yields a null json. A non-200 reply is reported, and its body is still
    // parsed.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return json::parse(res->body);
  }

  int64_t AddFile(const std::string& uid, const std::string& path, int64_t size) {
    // The path must contain a dot: "a/b.tar.gz" gives ".gz".
    std::string ext = path.substr(path.rfind('.'));
    // The timestamps are fixed at 1, 2 and 3, and the name repeats the whole path.
    auto rows = db().Query(
        "INSERT INTO file_metadata (created_at, updated_at, uid, path, name, mime, size, "
        "modify_time, sha256, ext) VALUES (1, 2, ?, ?, ?, 'application/octet-stream', ?, 3, '', ?) "
        "RETURNING id",
        uid, path, path, size, ext);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows->Get<int64_t>(0, 0).value();
  }
  int64_t SetStatus(int64_t file_id, const std::string& status,
                    std::optional<std::string> error = std::nullopt, int64_t begin = 0) {
    // When error is not given it is stored as NULL. begin_time defaults to 0 and end_time is
    // always 0.
    auto rows = db().Query(
        "INSERT INTO file_embeddings (created_at, updated_at, file_id, status, error, begin_time, "
        "end_time) VALUES (10, 11, ?, ?, ?, ?, 0) RETURNING id",
        file_id, status, error, begin);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows->Get<int64_t>(0, 0).value();
  }
  std::string Scalar(const std::string& sql) {
    auto rows = db().Query(store::Sql(sql));
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows.ok() || rows->empty()) return "<none>";
    return rows->IsNull(0, 0) ? "<null>" : std::string(rows->Text(0, 0));
  }

  ProgressRecordCache cache_;
  std::unique_ptr<DbProgressSource> source_;
  std::atomic<int> rebuilds_{0};
  std::unique_ptr<ManagementRoutes> routes_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace semsearch::embedding::testing

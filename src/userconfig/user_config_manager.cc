/*
 * Runs the settings service. At start it creates the user_configs schema and fills the pattern
 * cache from every stored record. It then serves GET /config and PUT /update and answers
 * IgnoreRules questions from the cache. Both routes take a per-user advisory lock inside their
 * transaction before reading the record, so concurrent first requests for one user create one row.
 * At runtime only an update changes a user's cache entry, through RefreshByUid after its
 * transaction commits; GET may insert a record but leaves the cache alone.
 */
#include "userconfig/user_config_manager.h"

#include "core/log.h"
#include "http/errors.h"
#include "http/middleware.h"
#include "store/record_ops.h"

namespace semsearch::userconfig {

namespace {

// Serialises the find-then-insert (or find-then-update) steps of one user's record across
// requests, so that two concurrent requests of a new user cannot insert two records. The lock is
// a transaction-scoped advisory lock keyed on the user id.
Status LockUser(const store::Tx& tx, const std::string& uid) {
  // hashtext turns the prefixed uid into the lock key; the lock ends with the transaction, at
  // commit or rollback, so there is no unlock step.
  auto locked = tx.Exec("SELECT pg_advisory_xact_lock(hashtext(?))", "user_configs/" + uid);
  if (!locked.ok()) return locked.error();
  return OkStatus();
}

}  // namespace

UserConfigManager::UserConfigManager(store::Db db, const gateway::UserDirectory* kstapi,
                                     const Settings& settings)
    : db_(std::move(db)),
      kstapi_(kstapi),
      cache_(settings.filedisk_external_dir, settings.filedisk_onewaysync_dir) {}

Result<std::unique_ptr<UserConfigManager>> NewUserConfigManager(
    store::Db db, const gateway::UserDirectory* kstapi, const Settings& settings) {
  // The schema step comes first, so LoadAll reads from a table that exists.
  if (Status s = InitUserConfig(db); !s.ok()) return s.error();
  auto manager = std::make_unique<UserConfigManager>(std::move(db), kstapi, settings);
  manager->LoadAll();
  return manager;
}

void UserConfigManager::LoadAll() {
  // A single unreadable row fails the whole List, and the cache then stays empty for every user.
  auto records = store::List<UserConfig>(db_);
  if (!records.ok()) {
    logging::Error(logging::UserConfig(), "read user config error", "err", records.error());
    return;
  }
  // Records of one user overwrite each other in list order, so with duplicate rows the last one
  // listed is the one cached.
  for (const auto& uf : *records) Refresh(uf);
}

void UserConfigManager::Refresh(const UserConfig& uf) { cache_.Refresh(uf); }

Result<UserConfig> UserConfigManager::RefreshByUid(const std::string& uid) {
  // FirstWithDefault gives a zero-valued record when nothing matches, so ID 0 is turned into
  // kRecordNotFound here.
  auto record = store::FirstWithDefault<UserConfig>(db_, store::Where("uid = ?", uid));
  if (record.ok() && record->ID == 0) {
    record = Error("record not found", ErrorKind::kRecordNotFound);
  }
  if (!record.ok()) {
    logging::Error(logging::UserConfig(), "read user config error", "err", record.error(), "uid",
                   uid);
    return record.error();
  }
  Refresh(*record);
  return record;
}

std::vector<std::string> UserConfigManager::GetUserIgnorePatterns(const std::string& uid) const {
  return cache_.GetUserIgnorePatterns(uid);
}

bool UserConfigManager::IgnoreMatch(const std::string& uid, std::string_view path) const {
  return cache_.IgnoreMatch(uid, path);
}

void UserConfigManager::Register(http::RouteGroup& r) {
  r.GET("/config", {[this](http::Context& c) { HandleGetConfig(c); }});
  r.PUT("/update", {[this](http::Context& c) { HandleUpdateConfig(c); }});
}

// The lock is taken before the lookup, so a concurrent second caller waits, then finds the row the
// first caller inserted instead of inserting its own.
Result<UserConfig> UserConfigManager::FirstOrCreate(const std::string& uid, UserConfig fallback) {
  UserConfig answer;
  Status s = db_.Transaction([&](store::Tx& tx) -> Status {
    if (Status l = LockUser(tx, uid); !l.ok()) return l;
    auto found = store::FirstWithDefault<UserConfig>(tx, store::Where("uid = ?", uid));
    if (!found.ok()) return found.error();
    if (found->ID != 0) {
      answer = std::move(found).value();
      return OkStatus();
    }
    int64_t now = tx.clock().NowUnix();
    fallback.CreatedAt = now;
    fallback.UpdatedAt = now;
    auto id = store::Create(tx, fallback);
    if (!id.ok()) return id.error();
    fallback.ID = *id;
    answer = std::move(fallback);
    return OkStatus();
  });
  if (!s.ok()) return s.error();
  return answer;
}

void UserConfigManager::HandleGetConfig(http::Context& c) {
  const std::string uid = c.GetString(http::kUidKey);
  // Asked on every request; only a new record uses the answer.
  const bool admin = kstapi_->IsAdmin(uid);
  UserConfig fallback;
  fallback.UID = uid;
  fallback.DisableRAG = !admin;
  auto record = FirstOrCreate(uid, std::move(fallback));
  if (!record.ok()) return http::Err400(c, record.error());
  c.JSON(200, record->ToJson());
}

void UserConfigManager::HandleUpdateConfig(http::Context& c) {
  const std::string uid = c.GetString(http::kUidKey);
  auto body = UserConfigFromJson(c.Body());
  if (!body.ok()) return http::Err400(c, body.error());
  UserConfig update = std::move(body).value();
  // The body's keys become the update, and UID is then overwritten from the authenticated context,
  // so a uid sent in the body has no effect.
  if (update.IgnorePatterns.has_value()) {
    // Patterns are relative to the home directory: one leading "/" is dropped.
    for (auto& p : update.IgnorePatterns->items) {
      // Only one slash is removed: "//twice" is stored as "/twice".
      if (!p.Pattern.empty() && p.Pattern.front() == '/') p.Pattern.erase(0, 1);
    }
  }
  update.UID = uid;

  Status s = db_.Transaction([&](store::Tx& tx) -> Status {
    if (Status l = LockUser(tx, uid); !l.ok()) return l;
    auto id = store::UpdateOrCreateBy(tx, update, store::Where("uid = ?", uid));
    if (!id.ok()) return id.error();
    return OkStatus();
  });
  if (!s.ok()) return http::Err400(c, s.error());

  // The row is re-read after commit, so the reply and the cache both show the stored row, old
  // fields merged with new ones, not just the body.
  auto stored = RefreshByUid(uid);
  if (!stored.ok()) return http::Err400(c, stored.error());
  c.JSON(200, stored->ToJson());
}

}  // namespace semsearch::userconfig

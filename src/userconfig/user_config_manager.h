// The userconfig folder owns per-user settings: the user_configs records, their routes, and the
// compiled ignore patterns every other folder asks through IgnoreRules.
//
// UserConfigManager: owns the user_configs table, answers GET /user/config and PUT /user/update,
// and keeps every user's compiled ignore patterns in memory.
//
// The pattern cache is built at construction from all stored records and rebuilt for one user
// after each successful update of that user; nothing else changes it. A user without a cache
// entry has no patterns in force at all.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/settings.h"
#include "gateway/user_directory.h"
#include "http/router.h"
#include "store/db.h"
#include "userconfig/ignore_cache.h"
#include "userconfig/user_config.h"

namespace semsearch::userconfig {

class UserConfigManager final : public IgnoreRules {
 public:
  // Use NewUserConfigManager; this only wires the parts (no database work).
  UserConfigManager(store::Db db, const gateway::UserDirectory* kstapi, const Settings& settings);
  UserConfigManager(const UserConfigManager&) = delete;
  UserConfigManager& operator=(const UserConfigManager&) = delete;

  // Loads every record and refreshes the cache for each, in load order. A failed load is logged
  // ("read user config error") and leaves the cache empty.
  void LoadAll();
  // Rebuilds the cache entry of the record's user.
  void Refresh(const UserConfig& uf);
  // Reads the user's first record (lowest id) and refreshes the cache with it. No record, or a
  // database error, is logged ("read user config error") and returned.
  Result<UserConfig> RefreshByUid(const std::string& uid);

  std::vector<std::string> GetUserIgnorePatterns(const std::string& uid) const override;
  bool IgnoreMatch(const std::string& uid, std::string_view path) const override;

  // Adds GET "/config" and PUT "/update" to `r` (mounted at "/user" behind AuthMiddleware).
  void Register(http::RouteGroup& r);

 private:
  void HandleGetConfig(http::Context& c);
  void HandleUpdateConfig(http::Context& c);
  // The user's first record, or `fallback` inserted when there is none.
  Result<UserConfig> FirstOrCreate(const std::string& uid, UserConfig fallback);

  store::Db db_;
  const gateway::UserDirectory* kstapi_;
  IgnorePatternCache cache_;
};

// Runs the schema step for user_configs, then builds the pattern cache. A schema failure is
// returned (start-up treats it as fatal).
Result<std::unique_ptr<UserConfigManager>> NewUserConfigManager(
    store::Db db, const gateway::UserDirectory* kstapi, const Settings& settings);

}  // namespace semsearch::userconfig

// The per-user settings record `UserConfig` (table user_configs) and its ignore-pattern list.
//
// At most one record per user is expected; the first one (lowest id) is the one that counts for
// the routes and the scanner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "store/column_types.h"
#include "store/db.h"
#include "store/schema.h"

namespace semsearch::userconfig {

struct UserConfigIgnorePattern {
  std::string Pattern;          // glob over paths relative to the home directory
  std::optional<bool> Disable;  // true: kept but not in force

  bool operator==(const UserConfigIgnorePattern&) const = default;
};

// The user's patterns in the user's order. Stored as the JSON array text in a jsonb column, each
// element with both keys ("disable" null when unset).
struct UserConfigIgnorePatternList {
  std::vector<UserConfigIgnorePattern> items;

  bool operator==(const UserConfigIgnorePatternList&) const = default;
};

store::Json ToJson(const UserConfigIgnorePatternList& list);
// Accepts an array of objects with "pattern" (text) and "disable" (boolean or null); a missing
// key leaves the zero value, other keys are ignored.
Status FromJson(const store::Json& j, UserConfigIgnorePatternList* out);

struct UserConfig : store::RecordHeader {
  std::string UID;
  std::optional<bool> DisableRAG;
  std::optional<UserConfigIgnorePatternList> IgnorePatterns;
  std::string FilechatConfig;  // opaque to the service
  std::optional<bool> EnableExternalMedia;
  std::optional<bool> EnableLocalSync;

  static const store::RecordSchema<UserConfig>& Schema();
  store::Json ToJson() const { return store::RecordJson(*this); }
};

// Binds a request body into a record: the settings fields only (header fields and "uid" in the
// body are ignored). Fails on text that is not JSON, on a body that is not an object (null counts
// as an empty object), and on a value of the wrong type.
Result<UserConfig> UserConfigFromJson(std::string_view body);

// The schema step for user_configs: creates the table, its missing columns and the index
// idx_user_configs_uid; drops nothing.
Status InitUserConfig(const store::Querier& q);

}  // namespace semsearch::userconfig

namespace semsearch::store {

template <>
struct ValueCodec<userconfig::UserConfigIgnorePatternList> {
  static std::optional<std::string> Encode(const userconfig::UserConfigIgnorePatternList& v);
  static Status Decode(const Cell& cell, userconfig::UserConfigIgnorePatternList* out);
};

template <>
struct ColumnTraits<userconfig::UserConfigIgnorePatternList> {
  static Json ToJson(const userconfig::UserConfigIgnorePatternList& v) {
    return userconfig::ToJson(v);
  }
  static bool IsZero(const userconfig::UserConfigIgnorePatternList&) { return false; }
};

}  // namespace semsearch::store

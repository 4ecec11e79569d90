/*
 * Converts the settings record and its ignore-pattern list to and from JSON, binds request bodies,
 * checks size limits and declares the user_configs schema. UserConfigFromJson parses a body, binds
 * each known key with OptionalBoolFromJson, StringFromJson or FromJson, stops at the first
 * failure, and then runs CheckUserConfigLimits. ToJson and FromJson serve both the record's JSON
 * view and the jsonb column codec at the bottom. That codec turns a stored JSON null into an empty
 * list rather than an error.
 */
#include "userconfig/user_config.h"

#include "userconfig/user_config_limits.h"

namespace semsearch::userconfig {

using store::Json;

Json ToJson(const UserConfigIgnorePatternList& list) {
  Json out = Json::array();
  for (const auto& p : list.items) {
    Json item = Json::object();
    item["pattern"] = p.Pattern;
    // Both keys are always written, with an unset Disable as null, so the stored text reads back
    // to nullopt through OptionalBoolFromJson.
    item["disable"] = p.Disable ? Json(*p.Disable) : Json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

// A null resets *out to nullopt; the key is used only to name the field in the error message.
Status OptionalBoolFromJson(const Json& j, const char* key, std::optional<bool>* out) {
  if (j.is_null()) {
    out->reset();
    return OkStatus();
  }
  if (!j.is_boolean()) return Error(std::string("json: \"") + key + "\" must be a boolean or null");
  *out = j.get<bool>();
  return OkStatus();
}

Status StringFromJson(const Json& j, const char* key, std::string* out) {
  // null leaves the text as it is, like an absent key.
  if (j.is_null()) return OkStatus();
  if (!j.is_string()) return Error(std::string("json: \"") + key + "\" must be a string");
  *out = j.get<std::string>();
  return OkStatus();
}

}  // namespace

// A null element, or an object with neither key, becomes a pattern with empty text and unset
// Disable, and unknown keys are skipped. The list is built aside and moved in only at the end, so
// on any error *out is left unchanged.
Status FromJson(const Json& j, UserConfigIgnorePatternList* out) {
  if (!j.is_array()) return Error("json: \"ignorePatterns\" must be an array or null");
  UserConfigIgnorePatternList list;
  for (const Json& element : j) {
    UserConfigIgnorePattern p;
    if (element.is_object()) {
      if (auto it = element.find("pattern"); it != element.end()) {
        if (Status s = StringFromJson(*it, "pattern", &p.Pattern); !s.ok()) return s;
      }
      if (auto it = element.find("disable"); it != element.end()) {
        if (Status s = OptionalBoolFromJson(*it, "disable", &p.Disable); !s.ok()) return s;
      }
    } else if (!element.is_null()) {
      return Error("json: an ignore pattern must be an object");
    }
    list.items.push_back(std::move(p));
  }
  *out = std::move(list);
  return OkStatus();
}

// Only the settings keys are looked up, so "uid", "id" and the timestamps in a body never reach
// the record.
Result<UserConfig> UserConfigFromJson(std::string_view body) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    return Error(std::string("invalid json: ") + e.what(), ErrorKind::kInvalidArgument);
  }
  UserConfig config;
  // A JSON null body gives a record with every field unset, which returns before the limit check.
  if (j.is_null()) return config;
  if (!j.is_object()) return Error("json: the body must be an object", ErrorKind::kInvalidArgument);

  // bind leaves a field at its default when the key is absent and re-raises any reader error as
  // kInvalidArgument. The if (s.ok()) chain stops at the first failing key, so keys after it are
  // not read.
  auto bind = [&](const char* key, auto&& reader) -> Status {
    auto it = j.find(key);
    if (it == j.end()) return OkStatus();
    Status s = reader(*it);
    if (!s.ok()) return Error(s.error().message(), ErrorKind::kInvalidArgument);
    return s;
  };
  Status s = bind("disableRAG", [&](const Json& v) {
    return OptionalBoolFromJson(v, "disableRAG", &config.DisableRAG);
  });
  if (s.ok()) {
    // An explicit null leaves IgnorePatterns as nullopt, the same as an absent key; the
    // partial-update test shows the stored list then stays as it is.
    s = bind("ignorePatterns", [&](const Json& v) -> Status {
      if (v.is_null()) {
        config.IgnorePatterns.reset();
        return OkStatus();
      }
      UserConfigIgnorePatternList list;
      if (Status e = FromJson(v, &list); !e.ok()) return e;
      config.IgnorePatterns = std::move(list);
      return OkStatus();
    });
  }
  if (s.ok()) {
    s = bind("filechatConfig", [&](const Json& v) {
      return StringFromJson(v, "filechatConfig", &config.FilechatConfig);
    });
  }
  if (s.ok()) {
    s = bind("enableExternalMedia", [&](const Json& v) {
      return OptionalBoolFromJson(v, "enableExternalMedia", &config.EnableExternalMedia);
    });
  }
  if (s.ok()) {
    s = bind("enableLocalSync", [&](const Json& v) {
      return OptionalBoolFromJson(v, "enableLocalSync", &config.EnableLocalSync);
    });
  }
  if (!s.ok()) return s.error();
  // Limits run only after every key has bound, so a wrong type is reported before a size breach.
  if (Status limits = CheckUserConfigLimits(config); !limits.ok()) return limits.error();
  return config;
}

// Checks run in this order: filechatConfig length, then its NUL, then the pattern count, then each
// pattern in order, returning at the first breach. The index in the message is zero-based, so a
// NUL in the second pattern reports "ignore pattern 1". A record without a pattern list passes
// once filechatConfig is checked.
Status CheckUserConfigLimits(const UserConfig& config) {
  const auto invalid = [](std::string text) { return Error(std::move(text), ErrorKind::kInvalidArgument); };
  if (config.FilechatConfig.size() > kMaxFilechatConfigBytes) {
    return invalid("filechatConfig is too long: at most " + std::to_string(kMaxFilechatConfigBytes) +
                   " bytes");
  }
  if (config.FilechatConfig.find('\0') != std::string::npos) {
    return invalid("filechatConfig must not contain a NUL character");
  }
  if (!config.IgnorePatterns.has_value()) return OkStatus();
  const auto& items = config.IgnorePatterns->items;
  if (items.size() > kMaxIgnorePatterns) {
    return invalid("too many ignore patterns: at most " + std::to_string(kMaxIgnorePatterns));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].Pattern.size() > kMaxIgnorePatternBytes) {
      return invalid("ignore pattern " + std::to_string(i) + " is too long: at most " +
                     std::to_string(kMaxIgnorePatternBytes) + " bytes");
    }
    if (items[i].Pattern.find('\0') != std::string::npos) {
      return invalid("ignore pattern " + std::to_string(i) + " must not contain a NUL character");
    }
  }
  return OkStatus();
}

// Built once on first use and shared afterwards. Each field names the struct member, the column
// name, the column type and the JSON key; the last argument declares the uid index.
const store::RecordSchema<UserConfig>& UserConfig::Schema() {
  using R = UserConfig;
  using store::Field;
  static const auto s = store::MakeRecordSchema<R>(
      "user_configs",
      {Field<R, &R::UID>("uid", "text", "uid"),
       Field<R, &R::DisableRAG>("disable_rag", "boolean", "disableRAG"),
       Field<R, &R::IgnorePatterns>("ignore_patterns", "jsonb", "ignorePatterns"),
       Field<R, &R::FilechatConfig>("filechat_config", "text", "filechatConfig"),
       Field<R, &R::EnableExternalMedia>("enable_external_media", "boolean", "enableExternalMedia"),
       Field<R, &R::EnableLocalSync>("enable_local_sync", "boolean", "enableLocalSync")},
      {{"idx_user_configs_uid", {"uid"}}});
  return s;
}

Status InitUserConfig(const store::Querier& q) { return store::AutoMigrate<UserConfig>(q); }

}  // namespace semsearch::userconfig

namespace semsearch::store {

// A present list is always written as compact JSON text, the same array shape that ToJson gives
// the API.
std::optional<std::string> ValueCodec<userconfig::UserConfigIgnorePatternList>::Encode(
    const userconfig::UserConfigIgnorePatternList& v) {
  return userconfig::ToJson(v).dump();
}

Status ValueCodec<userconfig::UserConfigIgnorePatternList>::Decode(
    const Cell& cell, userconfig::UserConfigIgnorePatternList* out) {
  if (cell.null) return Error("cannot scan NULL into an ignore pattern list");
  Json j;
  try {
    j = Json::parse(cell.text);
  } catch (const Json::exception& e) {
    return Error(std::string("invalid ignore patterns: ") + e.what());
  }
  // A JSON null in the column is a list without patterns, not an unreadable record (which would
  // fail the load of every user's settings at start).
  if (j.is_null()) {
    *out = {};
    return OkStatus();
  }
  // A JSON value that is not an array, such as an object, makes FromJson fail. That failure fails
  // the whole List in LoadAll, as the unreadable-records test shows.
  return userconfig::FromJson(j, out);
}

}  // namespace semsearch::store

// Limits of one user's settings, so that a settings record stays small in memory (the pattern
// cache holds every user's patterns) and in the database. UserConfigFromJson applies them: a body
// beyond them does not bind.
#pragma once

#include <cstddef>

#include "core/result.h"
#include "userconfig/user_config.h"

namespace semsearch::userconfig {

inline constexpr size_t kMaxIgnorePatterns = 1000;
inline constexpr size_t kMaxIgnorePatternBytes = 1024;
inline constexpr size_t kMaxFilechatConfigBytes = 64 << 10;
// The update route's body: the largest settings allowed, with room for JSON escapes.
inline constexpr size_t kMaxUpdateBodyBytes = 4 << 20;

// Checks the settings fields against the limits above; texts must also hold no NUL character,
// which a database text cannot carry. The error names the field and the limit.
Status CheckUserConfigLimits(const UserConfig& config);

}  // namespace semsearch::userconfig

// Connection strings in libpq's key=value form. The service's database settings may carry
// keys libpq does not know (a time zone, for example); Db::Open passes those on as session
// options.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.h"

namespace semsearch::store {

// Splits a libpq key=value connection string (values may be single-quoted with \' and \\).
Result<std::vector<std::pair<std::string, std::string>>> ParseConnInfo(std::string_view conninfo);

// libpq's own keywords; anything else in a connection string is a session setting.
std::unordered_set<std::string> LibpqKeywords();

// "-c name=value" with blanks and backslashes escaped as libpq's options parser expects.
std::string SessionOption(const std::string& name, const std::string& value);

}  // namespace semsearch::store

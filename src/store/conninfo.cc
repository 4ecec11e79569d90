/*
 * Parses libpq's key=value connection strings into ordered pairs, lists libpq's own keywords, and
 * formats any other key as a "-c" session option; Db::Open combines the three.
 */
#include "store/conninfo.h"

#include <libpq-fe.h>

namespace semsearch::store {
namespace {

// These are the same blank characters as isspace in the C locale, without depending on the locale.
bool IsSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseConnInfo(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && IsSpaceChar(s[i])) ++i;
  };
  while (true) {
    skip_space();
    if (i >= s.size()) break;
    size_t k = i;
    while (i < s.size() && s[i] != '=' && !IsSpaceChar(s[i])) ++i;
    std::string key(s.substr(k, i - k));
    skip_space();
    // A key needs "=" after it, with optional blanks between. A bare word or a leading "=" is an
    // error.
    if (i >= s.size() || s[i] != '=' || key.empty()) {
      return semsearch::Error("malformed connection string: missing \"=\" after \"" + key + "\"",
                              ErrorKind::kInvalidArgument);
    }
    ++i;
    skip_space();
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        // Inside quotes a backslash takes the next character literally, so \' does not close the
        // value.
        if (c == '\\' && i < s.size()) {
          value += s[i++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) {
        return semsearch::Error("malformed connection string: unterminated quoted value",
                                ErrorKind::kInvalidArgument);
      }
    } else {
      // An unquoted value ends at the first blank; a backslash lets it carry one.
      while (i < s.size() && !IsSpaceChar(s[i])) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) c = s[i++];
        value += c;
      }
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// PQconndefaults lists every keyword this libpq build knows. If it returns null, the set is empty
// and every key becomes a session option.
std::unordered_set<std::string> LibpqKeywords() {
  std::unordered_set<std::string> keys;
  PQconninfoOption* opts = PQconndefaults();
  if (opts != nullptr) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) keys.insert(o->keyword);
    PQconninfoFree(opts);
  }
  return keys;
}

std::string SessionOption(const std::string& name, const std::string& value) {
  std::string out = "-c " + name + "=";
  for (char c : value) {
    if (c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace semsearch::store

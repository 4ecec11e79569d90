// Statement text and its arguments: "?" placeholders become PostgreSQL's "$n", and a list
// argument expands into one placeholder per element.
//
//   "id IN ?"   with {1,2,3}  ->  "id IN ($1,$2,$3)"
//   "id IN (?)" with {1,2,3}  ->  "id IN ($1,$2,$3)"
//   either form with {}       ->  "id IN (NULL)"      (matches nothing, still valid SQL)
//
// Question marks inside quoted literals, quoted identifiers, dollar-quoted strings and comments are
// left alone. Every value is bound; only our own identifiers are ever spliced into SQL text.
#pragma once

#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "store/value_codec.h"

namespace semsearch::store {

// Statement text plus the caller's source location, which the statement logger prints. Build it
// implicitly from a string at the call site so the location is the caller's:
//   db.Query("SELECT 1");
struct Sql {
  Sql(const char* text, std::source_location loc = std::source_location::current())
      : text(text), location(loc) {}
  Sql(std::string text, std::source_location loc = std::source_location::current())
      : text(std::move(text)), location(loc) {}
  Sql(std::string_view text, std::source_location loc = std::source_location::current())
      : text(text), location(loc) {}

  std::string text;
  std::source_location location;
};

template <typename T>
struct IsListArg : std::false_type {};
// A std::vector is a list argument, except std::vector<float>, which is one pgvector value.
template <typename T, typename A>
struct IsListArg<std::vector<T, A>> : std::bool_constant<!std::is_same_v<T, float>> {};

// One argument: a single value (text or NULL) or a list of values.
class Arg {
 public:
  Arg(std::nullopt_t) : values_{std::nullopt} {}  // NOLINT: SQL NULL
  Arg(const char* v) : values_{ValueCodec<const char*>::Encode(v)} {}  // NOLINT
  template <typename T>
    requires(!IsListArg<std::decay_t<T>>::value)
  Arg(const T& v) : values_{ValueCodec<std::decay_t<T>>::Encode(v)} {}  // NOLINT
  template <typename T, typename A>
    requires(IsListArg<std::vector<T, A>>::value)
  Arg(const std::vector<T, A>& list) : list_(true) {  // NOLINT
    values_.reserve(list.size());
    for (const auto& e : list) values_.push_back(ValueCodec<std::decay_t<T>>::Encode(e));
  }

  // A list from already encoded values.
  static Arg List(std::vector<std::optional<std::string>> values) {
    Arg a(std::nullopt);
    a.values_ = std::move(values);
    a.list_ = true;
    return a;
  }

  bool is_list() const { return list_; }
  const std::vector<std::optional<std::string>>& values() const { return values_; }

 private:
  std::vector<std::optional<std::string>> values_;
  bool list_ = false;
};

// The statement as sent to the server: "$n" placeholders and their values in order.
struct BoundSql {
  std::string text;
  std::vector<std::optional<std::string>> params;
};

// Rewrites "?" placeholders; fails when the number of placeholders and arguments differ.
Result<BoundSql> Bind(std::string_view sql, std::span<const Arg> args);

// The statement with its values written in as SQL literals (for logging in development builds).
std::string Explain(const BoundSql& bound);

// A SQL string literal: 'it''s'. Only for log output and COPY, never for building statements.
std::string QuoteLiteral(std::string_view v);
// A quoted identifier: "my ""table""".
std::string QuoteIdentifier(std::string_view v);

}  // namespace semsearch::store

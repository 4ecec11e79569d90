// Column value types of records: arrays (PostgreSQL array literals), an optional boolean and the
// OCR boxes kept as jsonb. Each has a ValueCodec (database form) and a JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "store/value_codec.h"

namespace semsearch::store {

using Json = nlohmann::ordered_json;

// A list that may be absent. Database: NULL when absent, "{}" when empty, else an array literal
// ({"a","b\"c"} for texts, {1,2.5} for numbers in plain decimal, shortest round-trip form).
// JSON: [] when absent or empty, else the array.
template <typename T>
struct PgArray {
  std::optional<std::vector<T>> items;

  PgArray() = default;
  PgArray(std::vector<T> v) : items(std::move(v)) {}  // NOLINT: a present list
  bool present() const { return items.has_value(); }
  size_t size() const { return items ? items->size() : 0; }
  const T& operator[](size_t i) const { return (*items)[i]; }
  bool operator==(const PgArray&) const = default;
};

using StringArray = PgArray<std::string>;
using Int64Array = PgArray<int64_t>;
using Float32Array = PgArray<float>;
using Float64Array = PgArray<double>;

// The array literal of a present list.
std::string FormatArrayLiteral(const std::vector<std::string>& v);
std::string FormatArrayLiteral(const std::vector<int64_t>& v);
std::string FormatArrayLiteral(const std::vector<float>& v);
std::string FormatArrayLiteral(const std::vector<double>& v);
// Parses a one-dimensional array literal; NULL elements and malformed literals are errors.
Status ParseArrayLiteral(std::string_view text, std::vector<std::string>* out);
Status ParseArrayLiteral(std::string_view text, std::vector<int64_t>* out);
Status ParseArrayLiteral(std::string_view text, std::vector<float>* out);
Status ParseArrayLiteral(std::string_view text, std::vector<double>* out);

template <typename T>
struct ValueCodec<PgArray<T>> {
  static std::optional<std::string> Encode(const PgArray<T>& v) {
    if (!v.items) return std::nullopt;
    return FormatArrayLiteral(*v.items);
  }
  static Status Decode(const Cell& cell, PgArray<T>* out) {
    if (cell.null) {
      out->items.reset();
      return OkStatus();
    }
    std::vector<T> items;
    Status s = ParseArrayLiteral(cell.text, &items);
    if (!s.ok()) return s;
    out->items = std::move(items);
    return OkStatus();
  }
};

Json ToJson(const StringArray& v);
Json ToJson(const Int64Array& v);
Json ToJson(const Float32Array& v);
Json ToJson(const Float64Array& v);

// A boolean that may be absent. Database: NULL or the boolean. JSON out: the boolean, false when
// absent. JSON in: null makes it absent, true/false present, anything else is an error.
struct NullBool {
  bool value = false;
  bool valid = false;

  static NullBool Of(bool b) { return NullBool{b, true}; }
  bool operator==(const NullBool&) const = default;
};

template <>
struct ValueCodec<NullBool> {
  static std::optional<std::string> Encode(const NullBool& v) {
    if (!v.valid) return std::nullopt;
    return v.value ? "true" : "false";
  }
  static Status Decode(const Cell& cell, NullBool* out);
};

Json ToJson(const NullBool& v);
Status FromJson(const Json& j, NullBool* out);

// OCR text boxes, four integers each, as the OCR service gives them. Database: the JSON text of
// the list in a jsonb column ("null" when absent). Reading requires the column's raw bytes: SQL
// NULL fails with "type assertion to []byte failed". JSON: the array of arrays, null when absent.
struct ImageOcrBbox {
  std::optional<std::vector<std::array<int64_t, 4>>> boxes;
  bool operator==(const ImageOcrBbox&) const = default;
};

template <>
struct ValueCodec<ImageOcrBbox> {
  static std::optional<std::string> Encode(const ImageOcrBbox& v);
  static Status Decode(const Cell& cell, ImageOcrBbox* out);
};

Json ToJson(const ImageOcrBbox& v);
Status FromJson(const Json& j, ImageOcrBbox* out);

}  // namespace semsearch::store

// How C++ values travel to and from PostgreSQL. Every parameter and every result cell is in text
// form; a type T is usable as a parameter and readable from a result when ValueCodec<T> exists:
//
//   template <> struct ValueCodec<MyType> {
//     static std::optional<std::string> Encode(const MyType& v);   // nullopt = SQL NULL
//     static Status Decode(const Cell& cell, MyType* out);
//   };
//
// Specialise it in namespace semsearch::store next to the type. Built in: texts, integers,
// doubles, floats, bools, std::optional<T> (NULL when absent) and std::vector<float>, which is a
// pgvector value in its text form "[1,2.5,3]".
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace semsearch::store {

// One result cell: NULL, or its text (which, for the text result format, is also its raw bytes).
struct Cell {
  bool null = true;
  std::string_view text;
};

template <typename T, typename Enable = void>
struct ValueCodec;  // undefined: a type without a codec cannot be bound or read

// Shortest text that reads back to the same 32-bit float (std::to_chars(float)), in plain decimal
// without exponent when `fixed` is set (PostgreSQL array literals), else the shortest form.
std::string FormatFloat32(float v, bool fixed = false);
// Same for doubles.
std::string FormatFloat64(double v, bool fixed = false);
// The double whose shortest form equals the float's shortest form, so that a JSON writer that
// prints doubles in shortest form prints the float32 value as it stands (0.1f -> 0.1, not
// 0.10000000149011612).
double Float32ForJson(float v);

// pgvector text form: "[1,2.5,-3]" with shortest float32 numbers.
std::string FormatVector(const std::vector<float>& v);
Result<std::vector<float>> ParseVector(std::string_view text);

// bytea in its hex text form ("\x0102").
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

namespace internal {
Status DecodeError(std::string_view type, std::string_view text);
template <typename T>
Status DecodeInteger(const Cell& cell, T* out) {
  if (cell.null) return Error("cannot scan NULL into an integer");
  T v{};
  auto [p, ec] = std::from_chars(cell.text.data(), cell.text.data() + cell.text.size(), v);
  if (ec != std::errc() || p != cell.text.data() + cell.text.size()) {
    return DecodeError("integer", cell.text);
  }
  *out = v;
  return OkStatus();
}
}  // namespace internal

template <>
struct ValueCodec<std::string> {
  static std::optional<std::string> Encode(const std::string& v) { return v; }
  static Status Decode(const Cell& cell, std::string* out) {
    if (cell.null) return Error("cannot scan NULL into a text");
    out->assign(cell.text);
    return OkStatus();
  }
};

template <>
struct ValueCodec<std::string_view> {
  static std::optional<std::string> Encode(std::string_view v) { return std::string(v); }
};

template <>
struct ValueCodec<const char*> {
  static std::optional<std::string> Encode(const char* v) {
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

template <>
struct ValueCodec<bool> {
  static std::optional<std::string> Encode(bool v) { return v ? "true" : "false"; }
  static Status Decode(const Cell& cell, bool* out);
};

template <typename T>
struct ValueCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::optional<std::string> Encode(T v) { return std::to_string(v); }
  static Status Decode(const Cell& cell, T* out) { return internal::DecodeInteger(cell, out); }
};

template <>
struct ValueCodec<double> {
  static std::optional<std::string> Encode(double v) { return FormatFloat64(v); }
  static Status Decode(const Cell& cell, double* out);
};

template <>
struct ValueCodec<float> {
  static std::optional<std::string> Encode(float v) { return FormatFloat32(v); }
  static Status Decode(const Cell& cell, float* out);
};

template <typename T>
struct ValueCodec<std::optional<T>> {
  static std::optional<std::string> Encode(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return ValueCodec<T>::Encode(*v);
  }
  static Status Decode(const Cell& cell, std::optional<T>* out) {
    if (cell.null) {
      out->reset();
      return OkStatus();
    }
    T v{};
    Status s = ValueCodec<T>::Decode(cell, &v);
    if (!s.ok()) return s;
    *out = std::move(v);
    return OkStatus();
  }
};

// A pgvector value.
template <>
struct ValueCodec<std::vector<float>> {
  static std::optional<std::string> Encode(const std::vector<float>& v) { return FormatVector(v); }
  static Status Decode(const Cell& cell, std::vector<float>* out);
};

template <>
struct ValueCodec<Bytes> {
  static std::optional<std::string> Encode(const Bytes& v);
  static Status Decode(const Cell& cell, Bytes* out);
};

}  // namespace semsearch::store

/*
 * Converts values to and from PostgreSQL's text format. Floats are written with the shortest
 * digits that read back to the same value, and can optionally be spelled out without an exponent.
 * Special values use the NaN and Infinity spellings, and ParseFloat reads the same forms back.
 * Vectors use the "[a,b,c]" literal, booleans accept t/true and f/false, and bytea uses the "\x"
 * hex form. Decode failures report through DecodeError, which quotes at most 64 characters of the
 * offending text.
 */
#include "store/value_codec.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace semsearch::store {

namespace internal {
Status DecodeError(std::string_view type, std::string_view text) {
  return Error("cannot parse \"" + std::string(text.substr(0, 64)) + "\" as " + std::string(type));
}
}  // namespace internal

namespace {

template <typename F>
std::string FormatFloat(F v, bool fixed) {
  // These are the same spellings ParseFloat maps back.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  std::array<char, 64> buf;
  if (!fixed) {
    // to_chars without a format gives the shortest text that reads back to the same value; for
    // example, 0.1f is "0.1".
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), r.ptr);
  }
  // The shortest digits (scientific form), written out in plain decimal: 3e10f is
  // "30000000000", not the float's exact value 30000001024.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string sci(buf.data(), r.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  // stoi accepts the sign, so "e+10" reads as 10 and "e-03" reads as -3.
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // value = 0.digits * 10^(exp + 1)
  int point = exp + 1;
  std::string out;
  // For example, 0.00125 is "1.25e-03": the digits are "125" and point is -2, giving "0." followed
  // by "00" and then "125".
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // For example, 12.5 is "1.25e+01": point is 2, which splits "125" into "12.5".
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  // Negative zero comes out as "-0e+00" and is printed as "0" without its sign.
  if (out == "0") sign.clear();
  return sign + out;
}

template <typename F>
Status ParseFloat(std::string_view text, F* out) {
  if (text == "NaN") {
    *out = NAN;
    return OkStatus();
  }
  if (text == "Infinity") {
    *out = INFINITY;
    return OkStatus();
  }
  if (text == "-Infinity") {
    *out = -INFINITY;
    return OkStatus();
  }
  F v{};
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars rejects a leading "+", so one is stepped over first; "+1.5" reads as 1.5.
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, v);
  // Rejects empty text, a lone "+", trailing characters such as "1.5x", and values outside the
  // type's range.
  if (ec != std::errc() || p != end || begin == end) return internal::DecodeError("number", text);
  *out = v;
  return OkStatus();
}

// Only space, tab, line feed and carriage return count as blanks here.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string FormatFloat32(float v, bool fixed) { return FormatFloat(v, fixed); }
std::string FormatFloat64(double v, bool fixed) { return FormatFloat(v, fixed); }

// Widens through the shortest decimal text, so 0.1f becomes the double 0.1 rather than
// 0.10000000149011612; infinities and NaN pass through unchanged.
double Float32ForJson(float v) {
  if (!std::isfinite(v)) return v;
  std::string s = FormatFloat32(v);
  return std::strtod(s.c_str(), nullptr);
}

std::string FormatVector(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += FormatFloat32(v[i]);
  }
  out += ']';
  return out;
}

// For example, " [1, 2.5 ] " yields {1, 2.5}; "[]" and "[ ]" yield an empty vector, while an empty
// item, as in "[1,]", fails.
Result<std::vector<float>> ParseVector(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  // After trimming, the text must be at least "[]" long and carry both brackets, so a lone "[" is
  // rejected.
  if (e - b < 2 || text[b] != '[' || text[e - 1] != ']') {
    return Error("malformed vector literal: \"" + std::string(text.substr(0, 64)) + "\"");
  }
  std::vector<float> out;
  std::string_view body = text.substr(b + 1, e - b - 2);
  size_t i = 0;
  while (i < body.size() && IsSpace(body[i])) ++i;
  if (i == body.size()) return out;
  while (true) {
    size_t comma = body.find(',', i);
    std::string_view item = body.substr(i, comma == std::string_view::npos ? body.npos : comma - i);
    while (!item.empty() && IsSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsSpace(item.back())) item.remove_suffix(1);
    float f = 0;
    if (Status s = ParseFloat(item, &f); !s.ok()) {
      return Error("malformed vector literal: \"" + std::string(text.substr(0, 64)) + "\"");
    }
    out.push_back(f);
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return out;
}

Status ValueCodec<bool>::Decode(const Cell& cell, bool* out) {
  if (cell.null) return Error("cannot scan NULL into a boolean");
  if (cell.text == "t" || cell.text == "true") {
    *out = true;
  } else if (cell.text == "f" || cell.text == "false") {
    *out = false;
  } else {
    return internal::DecodeError("boolean", cell.text);
  }
  return OkStatus();
}

Status ValueCodec<double>::Decode(const Cell& cell, double* out) {
  if (cell.null) return Error("cannot scan NULL into a number");
  return ParseFloat(cell.text, out);
}

Status ValueCodec<float>::Decode(const Cell& cell, float* out) {
  if (cell.null) return Error("cannot scan NULL into a number");
  return ParseFloat(cell.text, out);
}

Status ValueCodec<std::vector<float>>::Decode(const Cell& cell, std::vector<float>* out) {
  // NULL decodes to an empty vector, whereas the number and boolean decoders report an error for
  // NULL.
  if (cell.null) {
    out->clear();
    return OkStatus();
  }
  auto v = ParseVector(cell.text);
  if (!v.ok()) return v.error();
  *out = std::move(*v);
  return OkStatus();
}

// bytea hex output is "\x" followed by two lowercase digits per byte; bytes 0x01 and 0xab give
// "\x01ab".
std::optional<std::string> ValueCodec<Bytes>::Encode(const Bytes& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + v.data.size() * 2);
  for (unsigned char c : v.data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Status ValueCodec<Bytes>::Decode(const Cell& cell, Bytes* out) {
  out->data.clear();
  if (cell.null) return OkStatus();
  std::string_view t = cell.text;
  // "\x" plus two digits per byte always has an even length, so an odd length is malformed.
  if (t.size() < 2 || t[0] != '\\' || t[1] != 'x' || t.size() % 2 != 0) {
    return internal::DecodeError("bytea", t);
  }
  // Hex digits of either case are accepted.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 2; i < t.size(); i += 2) {
    int hi = nibble(t[i]), lo = nibble(t[i + 1]);
    if (hi < 0 || lo < 0) return internal::DecodeError("bytea", t);
    // For example, "ab" gives 10*16+11 = 171.
    out->data += static_cast<char>(hi * 16 + lo);
  }
  return OkStatus();
}

}  // namespace semsearch::store

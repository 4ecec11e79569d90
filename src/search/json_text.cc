#include "search/json_text.h"

#include <charconv>
#include <cmath>

#include <nlohmann/detail/conversions/to_chars.hpp>

namespace semsearch::search {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence that starts with `lead` (2 to 4), and the range
// its second byte must fall in; 0 when no sequence starts with this byte.
struct Utf8Lead {
  int length;
  unsigned char second_lo, second_hi;
};

Utf8Lead LeadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};                // no overlong forms
  if (b == 0xED) return {3, 0x80, 0x9F};                // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};                // no overlong forms
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};                // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

void JsonText::Key(std::string_view key) {
  Separate();
  out_.push_back('"');
  Escaped(key);
  out_.append("\":", 2);
  need_comma_ = false;
}

void JsonText::Null() {
  Separate();
  out_.append("null", 4);
  need_comma_ = true;
}

void JsonText::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
}

void JsonText::Int(int64_t v) { Integer(v); }

void JsonText::Uint(uint64_t v) { Integer(v); }

template <typename T>
void JsonText::Integer(T v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void JsonText::Double(double v) {
  if (!std::isfinite(v)) {
    Null();
    return;
  }
  Separate();
  // The library's own number form (the one dump() uses), so that numbers read the same.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  need_comma_ = true;
}

void JsonText::String(std::string_view s) {
  Separate();
  out_.push_back('"');
  Escaped(s);
  out_.push_back('"');
  need_comma_ = true;
}

void JsonText::Value(const store::Json& v) {
  switch (v.type()) {
    case store::Json::value_t::null:
      Null();
      return;
    case store::Json::value_t::boolean:
      Bool(v.get<bool>());
      return;
    case store::Json::value_t::number_integer:
      Int(v.get<int64_t>());
      return;
    case store::Json::value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      return;
    case store::Json::value_t::number_float:
      Double(v.get<double>());
      return;
    case store::Json::value_t::string:
      String(v.get_ref<const std::string&>());
      return;
    case store::Json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      EndArray();
      return;
    case store::Json::value_t::object:
      BeginObject();
      for (const auto& [key, e] : v.items()) {
        Key(key);
        Value(e);
      }
      EndObject();
      return;
    default:  // binary or discarded: never in a reply; written as the library writes them
      Separate();
      out_ += v.dump(-1, ' ', false, store::Json::error_handler_t::replace);
      need_comma_ = true;
      return;
  }
}

// Escapes as dump() does without ensure_ascii: the two-character forms for \b \t \n \f \r " and
// \, \u00XX for the other control characters, everything else as it is. Each ill-formed UTF-8
// sequence becomes one U+FFFD: a byte that cannot start a sequence is dropped, and a sequence cut
// short is dropped up to the byte that broke it, which is then read afresh.
void JsonText::Escaped(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // A run of bytes written as they are.
    size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
    out_.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      switch (b) {
        case '"': out_.append("\\\"", 2); break;
        case '\\': out_.append("\\\\", 2); break;
        case '\b': out_.append("\\b", 2); break;
        case '\t': out_.append("\\t", 2); break;
        case '\n': out_.append("\\n", 2); break;
        case '\f': out_.append("\\f", 2); break;
        case '\r': out_.append("\\r", 2); break;
        default: {
          const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out_.append(u, sizeof u);
        }
      }
      ++i;
      continue;
    }
    const Utf8Lead lead = LeadOf(b);
    if (lead.length == 0) {
      out_.append(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;  // bytes of the sequence found well-formed so far
    for (; k < static_cast<size_t>(lead.length) && i + k < n; ++k) {
      const unsigned char c = p[i + k];
      const unsigned char lo = k == 1 ? lead.second_lo : 0x80;
      const unsigned char hi = k == 1 ? lead.second_hi : 0xBF;
      if (c < lo || c > hi) break;
    }
    if (k == static_cast<size_t>(lead.length)) {
      out_.append(s.data() + i, k);
    } else {
      out_.append(kReplacement);  // cut short by byte i + k, or by the end of the text
    }
    i += k;
  }
}

}  // namespace semsearch::search

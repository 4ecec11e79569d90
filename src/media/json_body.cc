/*
 * Decodes a JSON request body into named string fields and encodes text as a JSON string literal
 * for outgoing requests. BindJson parses with nlohmann's ordered_json, rewrites parse and type
 * errors into fixed message texts, and matches each document key to a field through FindField.
 * JsonString walks the input byte by byte, escaping ASCII directly and validating each non-ASCII
 * sequence with Utf8Length.
 */
#include "media/json_body.h"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace semsearch::media {
namespace {

const char* KindName(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::object: return "object";
    case nlohmann::ordered_json::value_t::null: return "null";
    // Every type not listed above is reported as "number".
    default: return "number";
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Two passes, so an exact match is preferred even when a case-folded match comes earlier in the
// list.
const StringField* FindField(const std::vector<StringField>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when the bytes there are not one.
size_t Utf8Length(std::string_view s, size_t i, uint32_t* code_point) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) {
    *code_point = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A lead byte that promises more bytes than remain yields 0.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 AF decodes to 0x2F, below kMin[2] = 0x80, so it is rejected as overlong.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return n;
}

}  // namespace

Status BindJson(std::string_view body, std::string_view type_name,
                const std::vector<StringField>& fields) {
  size_t start = body.find_first_not_of(" \t\r\n");
  // Tested before parsing so that empty or blank bodies give "EOF" rather than a parse-error
  // message.
  if (start == std::string_view::npos) return Error("EOF", ErrorKind::kInvalidArgument);
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(body.begin(), body.end());
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // An error position at or past the body's length means the input ran out, reported as
    // "unexpected EOF".
    if (e.byte >= body.size()) return Error("unexpected EOF", ErrorKind::kInvalidArgument);
    // e.byte is taken as one past the offending byte; for "xyz" it is 1, so the message reports
    // 'x' at offset 0.
    size_t at = e.byte == 0 ? 0 : e.byte - 1;
    return Error(std::string("invalid character '") + body[at] + "' at offset " +
                     std::to_string(at),
                 ErrorKind::kInvalidArgument);
  }
  // A literal null binds nothing and succeeds, leaving every field as it was.
  if (doc.is_null()) return OkStatus();
  if (!doc.is_object()) {
    return Error(std::string("json: cannot unmarshal ") + KindName(doc) + " into Go value of type " +
                     std::string(type_name),
                 ErrorKind::kInvalidArgument);
  }
  // Only the first type mismatch is kept, but the loop goes on, so later string keys are still
  // assigned.
  Status first_error;
  // Document order, so that a later duplicate wins as it would when decoding field by field.
  for (const auto& [key, value] : doc.items()) {
    const StringField* field = FindField(fields, key);
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      if (first_error.ok()) {
        first_error = Error(std::string("json: cannot unmarshal ") + KindName(value) +
                                " into Go struct field " + std::string(type_name) + "." +
                                std::string(field->key) + " of type string",
                            ErrorKind::kInvalidArgument);
      }
      continue;
    }
    *field->value = value.get<std::string>();
  }
  return first_error;
}

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Length(text, i, &cp);
    if (n == 0) {
      // Only the current byte is replaced and scanning resumes at the next one, so each bad byte
      // gives its own U+FFFD.
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace semsearch::media

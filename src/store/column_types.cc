/*
 * Converts between PostgreSQL one-dimensional array literals and vectors of strings, int64, float
 * and double. It also gives the JSON forms of those arrays, of a nullable boolean and of OCR
 * boxes. SplitArray breaks a literal into element texts with a flag per element telling whether it
 * was quoted. ParseElements then rejects NULL elements, decodes each element with the column
 * type's ValueCodec and replaces the output only when every element succeeds. Formatting quotes
 * every string element and escapes it, so ParseArrayLiteral reads the formatted text back.
 */
#include "store/column_types.h"

#include <charconv>

namespace semsearch::store {
namespace {

Status Malformed(std::string_view text) {
  // Quotes at most the first 64 characters of the input.
  return Error("malformed array literal: \"" + std::string(text.substr(0, 64)) + "\"");
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits a one-dimensional literal into its element texts (quotes and escapes removed).
// `quoted[i]` tells whether element i was quoted (an unquoted NULL is a NULL element).
Status SplitArray(std::string_view text, std::vector<std::string>* items, std::vector<bool>* quoted) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  // Leading blanks are allowed, but the literal must then open with '{'.
  if (i >= n || text[i] != '{') return Malformed(text);
  ++i;
  while (i < n && IsBlank(text[i])) ++i;
  // "{}" (blanks allowed) is the empty array. Anything after the closing brace other than blanks
  // is malformed.
  if (i < n && text[i] == '}') {
    ++i;
    while (i < n && IsBlank(text[i])) ++i;
    return i == n ? OkStatus() : Malformed(text);
  }
  while (true) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i >= n) return Malformed(text);
    std::string item;
    bool q = false;
    // Inside quotes, a backslash takes the next character literally, so "a\"b" yields a"b. A
    // missing closing quote is malformed.
    if (text[i] == '"') {
      q = true;
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == '\\') {
          if (i >= n) return Malformed(text);
          item += text[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) return Malformed(text);
      while (i < n && IsBlank(text[i])) ++i;
    } else {
      // An unquoted element runs up to ',' or '}' and is trimmed of trailing blanks. "{ a , \"b
      // c\" }" gives items a and b c, with flags false and true.
      if (text[i] == '{') return Malformed(text);  // nested arrays are not lists of scalars
      while (i < n && text[i] != ',' && text[i] != '}') {
        char c = text[i++];
        if (c == '"' || c == '{') return Malformed(text);
        if (c == '\\') {
          if (i >= n) return Malformed(text);
          c = text[i++];
        }
        item += c;
      }
      while (!item.empty() && IsBlank(item.back())) item.pop_back();
      // An empty unquoted element is malformed, as in "{1,,2}" or "{1,}".
      if (item.empty()) return Malformed(text);
    }
    items->push_back(std::move(item));
    quoted->push_back(q);
    // Each element must be followed by ',' or '}'. Running out of text first is malformed.
    if (i >= n) return Malformed(text);
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] != '}') return Malformed(text);
    ++i;
    while (i < n && IsBlank(text[i])) ++i;
    return i == n ? OkStatus() : Malformed(text);
  }
}

// Only an unquoted element matches NULL, and the match ignores case. A quoted "NULL" is the
// four-letter string.
bool IsNullElement(const std::string& item, bool quoted) {
  if (quoted || item.size() != 4) return false;
  std::string up;
  for (char c : item) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up == "NULL";
}

template <typename T, typename Parse>
Status ParseElements(std::string_view text, std::vector<T>* out, Parse parse) {
  std::vector<std::string> items;
  std::vector<bool> quoted;
  if (Status s = SplitArray(text, &items, &quoted); !s.ok()) return s;
  std::vector<T> values;
  values.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (IsNullElement(items[i], quoted[i])) {
      return Error("array element " + std::to_string(i) + " is NULL");
    }
    T v{};
    if (!parse(items[i], &v)) {
      return Error("array element " + std::to_string(i) + ": cannot parse \"" + items[i] + "\"");
    }
    values.push_back(std::move(v));
  }
  *out = std::move(values);
  return OkStatus();
}

template <typename T>
bool ParseNumber(const std::string& s, T* out) {
  // Decodes each element as a non-null cell with the column's own decoder, so array elements
  // follow the same rules as scalar columns.
  Cell cell{false, s};
  return ValueCodec<T>::Decode(cell, out).ok();
}

template <typename T, typename F>
std::string Join(const std::vector<T>& v, F format) {
  // An empty vector gives "{}".
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += format(v[i]);
  }
  out += '}';
  return out;
}

template <typename T, typename F>
Json ArrayJson(const PgArray<T>& v, F element) {
  Json j = Json::array();
  // An absent array gives [], the same as an empty one.
  if (v.items) {
    for (const auto& e : *v.items) j.push_back(element(e));
  }
  return j;
}

}  // namespace

std::string FormatArrayLiteral(const std::vector<std::string>& v) {
  // Every element is quoted, even the empty string, and backslash and double quote are escaped. A
  // string "NULL" therefore stays a string when read back.
  return Join(v, [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  });
}
std::string FormatArrayLiteral(const std::vector<int64_t>& v) {
  return Join(v, [](int64_t x) { return std::to_string(x); });
}
std::string FormatArrayLiteral(const std::vector<float>& v) {
  return Join(v, [](float x) { return FormatFloat32(x, true); });
}
std::string FormatArrayLiteral(const std::vector<double>& v) {
  return Join(v, [](double x) { return FormatFloat64(x, true); });
}

Status ParseArrayLiteral(std::string_view text, std::vector<std::string>* out) {
  return ParseElements(text, out, [](const std::string& s, std::string* v) {
    *v = s;
    return true;
  });
}
Status ParseArrayLiteral(std::string_view text, std::vector<int64_t>* out) {
  return ParseElements(text, out, ParseNumber<int64_t>);
}
Status ParseArrayLiteral(std::string_view text, std::vector<float>* out) {
  return ParseElements(text, out, ParseNumber<float>);
}
Status ParseArrayLiteral(std::string_view text, std::vector<double>* out) {
  return ParseElements(text, out, ParseNumber<double>);
}

Json ToJson(const StringArray& v) {
  return ArrayJson(v, [](const std::string& s) { return Json(s); });
}
Json ToJson(const Int64Array& v) {
  return ArrayJson(v, [](int64_t x) { return Json(x); });
}
Json ToJson(const Float32Array& v) {
  return ArrayJson(v, [](float x) { return Json(Float32ForJson(x)); });
}
Json ToJson(const Float64Array& v) {
  return ArrayJson(v, [](double x) { return Json(x); });
}

Status ValueCodec<NullBool>::Decode(const Cell& cell, NullBool* out) {
  // A NULL cell gives an invalid NullBool instead of an error.
  if (cell.null) {
    *out = NullBool{};
    return OkStatus();
  }
  bool b = false;
  if (Status s = ValueCodec<bool>::Decode(cell, &b); !s.ok()) return s;
  *out = NullBool::Of(b);
  return OkStatus();
}

// An invalid NullBool is written as false rather than null, so a missing value does not survive a
// trip through this JSON.
Json ToJson(const NullBool& v) { return Json(v.valid && v.value); }

Status FromJson(const Json& j, NullBool* out) {
  if (j.is_null()) {
    *out = NullBool{};
    return OkStatus();
  }
  if (j.is_boolean()) {
    *out = NullBool::Of(j.get<bool>());
    return OkStatus();
  }
  // Only null and boolean JSON are accepted. The error names the JSON type received.
  return Error("cannot unmarshal " + std::string(j.type_name()) + " into a nullable boolean");
}

std::optional<std::string> ValueCodec<ImageOcrBbox>::Encode(const ImageOcrBbox& v) {
  // Stored as JSON text, and absent boxes are stored as the text "null".
  return ToJson(v).dump();
}

Status ValueCodec<ImageOcrBbox>::Decode(const Cell& cell, ImageOcrBbox* out) {
  // A SQL NULL cell is an error, while a JSON null text decodes to absent boxes.
  if (cell.null) return Error("type assertion to []byte failed");
  Json j = Json::parse(cell.text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("invalid bbox json: \"" + std::string(cell.text.substr(0, 64)) + "\"");
  return FromJson(j, out);
}

Json ToJson(const ImageOcrBbox& v) {
  // Absent boxes give JSON null, while present but empty boxes give [].
  if (!v.boxes) return Json(nullptr);
  Json j = Json::array();
  for (const auto& box : *v.boxes) {
    Json b = Json::array();
    for (int64_t x : box) b.push_back(x);
    j.push_back(std::move(b));
  }
  return j;
}

// Each entry must be an array of exactly four integers. out->boxes changes only when the whole
// list is valid, and JSON null resets it to absent.
Status FromJson(const Json& j, ImageOcrBbox* out) {
  if (j.is_null()) {
    out->boxes.reset();
    return OkStatus();
  }
  if (!j.is_array()) return Error("bbox is not a list");
  std::vector<std::array<int64_t, 4>> boxes;
  for (const auto& b : j) {
    if (!b.is_array() || b.size() != 4) return Error("bbox entry is not a list of four integers");
    std::array<int64_t, 4> box{};
    for (size_t i = 0; i < 4; ++i) {
      if (!b[i].is_number_integer()) return Error("bbox entry is not a list of four integers");
      box[i] = b[i].get<int64_t>();
    }
    boxes.push_back(box);
  }
  out->boxes = std::move(boxes);
  return OkStatus();
}

}  // namespace semsearch::store

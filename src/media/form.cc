/*
 * Reads a request's form values from a URL-encoded or multipart body, plus the URL query, and
 * copies them into caller-owned string fields. BindForm picks the body reader by media type, then
 * appends the query's pairs after the body's, so a first-match lookup lets body values win over
 * query values. Decode errors and size overruns come back as kInvalidArgument errors.
 */
#include "media/form.h"

#include <algorithm>
#include <cctype>

#include "core/strings.h"
#include "http/body_limit.h"

namespace semsearch::media {
namespace {

// 10 << 20 is 10 MiB; it caps the URL-encoded body and the running total of multipart value bytes.
constexpr size_t kMaxFormBytes = 10 << 20;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A '%' needs two hex digits after it; for a trailing "%2" the quoted text is just "%2",
      // clipped by the min below.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return Error("invalid URL escape \"" + bad + "\"", ErrorKind::kInvalidArgument);
      }
      // "%21" gives 2*16+1 = 0x21; the skip of 2 plus the loop's increment moves past both digits.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads the whole body (the context keeps it, so a middleware may have read it already),
// failing past `limit` bytes.
Result<std::string> ReadBody(http::Context& c, size_t limit) {
  // This only lowers the limit, so a tighter limit set earlier by middleware stays in force.
  http::SetBodyLimit(c, std::min(limit, http::BodyLimitOf(c)));
  const std::string& body = c.Body();
  if (http::BodyTooLarge(c)) return Error("http: POST too large", ErrorKind::kInvalidArgument);
  return body;
}

Result<FormValues> ReadMultipart(http::Context& c) {
  const httplib::ContentReader* reader = c.content_reader();
  if (reader == nullptr) return Error("multipart: malformed form body", ErrorKind::kInvalidArgument);
  FormValues values;
  bool in_value = false;
  size_t total = 0;
  bool too_large = false;
  bool ok = (*reader)(
      [&](const httplib::MultipartFormData& part) {
        // Parts carrying a file name are uploads, not form values.
        in_value = part.filename.empty();
        // in_value is true only right after an entry is added, so file parts' bytes are skipped
        // and values.back() is the current value part's entry.
        if (in_value) values.emplace_back(part.name, "");
        return true;
      },
      [&](const char* data, size_t len) {
        if (!in_value) return true;
        total += len;
        // The total counts only form-value bytes across all parts; returning false stops the
        // reader, and too_large is tested before ok so the size message wins.
        if (total > std::min(kMaxFormBytes, http::BodyLimitOf(c))) {
          too_large = true;
          return false;
        }
        values.back().second.append(data, len);
        return true;
      });
  if (too_large) return Error("multipart: message too large", ErrorKind::kInvalidArgument);
  if (!ok) return Error("multipart: malformed form body", ErrorKind::kInvalidArgument);
  return values;
}

}  // namespace

Result<FormValues> ParseUrlEncoded(std::string_view text) {
  FormValues values;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      return Error("invalid semicolon separator in query", ErrorKind::kInvalidArgument);
    }
    // Empty pairs from "a=1&&b=2" or a trailing '&' are skipped; a pair without '=' such as "b"
    // gives key "b" with an empty value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    if (!key.ok()) return key.error();
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) return value.error();
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

Status BindForm(http::Context& c, const std::vector<StringField>& fields) {
  std::string content_type = c.Header("Content-Type");
  // "Multipart/Form-Data; boundary=x" becomes "multipart/form-data"; any other media type leaves
  // body as an empty list, so only the query binds.
  std::string media_type = Lower(Trim(content_type.substr(0, content_type.find(';'))));
  Result<FormValues> body = FormValues();
  if (media_type == "application/x-www-form-urlencoded") {
    auto raw = ReadBody(c, kMaxFormBytes);
    body = raw.ok() ? ParseUrlEncoded(*raw) : Result<FormValues>(raw.error());
  } else if (media_type == "multipart/form-data") {
    body = Lower(content_type).find("boundary=") == std::string::npos
               ? Result<FormValues>(Error("no multipart boundary param in Content-Type",
                                          ErrorKind::kInvalidArgument))
               : ReadMultipart(c);
  }
  if (!body.ok()) {
    // Part of the body may still be on the connection.
    c.SetHeader("Connection", "close");
    return body.error();
  }
  FormValues values = std::move(*body);
  const std::string& target = c.request().target;
  if (size_t q = target.find('?'); q != std::string::npos) {
    auto query = ParseUrlEncoded(std::string_view(target).substr(q + 1));
    if (!query.ok()) return query.error();
    values.insert(values.end(), query->begin(), query->end());
  }

  for (const auto& field : fields) {
    // find_if takes the first pair with the key, so an earlier value wins, and a present but empty
    // value still overwrites the field.
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const auto& kv) { return kv.first == field.key; });
    if (it != values.end()) *field.value = it->second;
  }
  return OkStatus();
}

}  // namespace semsearch::media

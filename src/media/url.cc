/*
 * Checks caller-given URLs without fetching them. ParseUrlScheme walks the text in order: it
 * rejects control bytes, checks and drops the fragment, reads an optional scheme, drops the query,
 * and then checks either the opaque form or the authority (userinfo escapes and host) and the path
 * escapes. Helper failures come back as plain errors whose messages ParseError wraps together with
 * the URL quoted by QuoteText. WireUrl separately prepares a URL for a request line.
 */
#include "media/url.h"

#include <cctype>

#include <fmt/format.h>

namespace semsearch::media {
namespace {

// The cast matters because passing a negative char to isxdigit is undefined.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

Error ParseError(std::string_view raw, const std::string& reason) {
  // Only this outer error is marked as an invalid argument; the helpers' errors contribute just
  // their messages.
  return Error("parse " + QuoteText(raw) + ": " + reason, ErrorKind::kInvalidArgument);
}

// Checks the %XX escapes of one URL component.
Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" needs two hex digits after it. For example, in "a%4" (i = 1, size 3) the bad escape
    // reported is "%4", and "%zz" is reported in full.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return Error("invalid URL escape " + QuoteText(bad));
    }
    // Steps over the two hex digits; the loop's ++i moves past the escape.
    i += 2;
  }
  return OkStatus();
}

// Accepts an empty port or ":" followed only by digits. ":" alone and ":8080" pass, ":x" fails.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // For a bracketed host, only the text after the last ']' is checked as a port; the bracketed
    // part is not checked.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Error("invalid port " + QuoteText(port) + " after host");
    return OkStatus();
  }
  // The last colon starts the port. "h:80" gives ":80", which passes; "a:b" gives ":b", which
  // fails.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Error("invalid port " + QuoteText(port) + " after host");
  }
  Status escapes = CheckEscapes(host);
  if (!escapes.ok()) return escapes;
  for (char c : host) {
    // Characters that can never appear in a host name, even escaped.
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '`' || c == '{' || c == '}' ||
        c == '|' || c == '\\' || c == '^') {
      return Error("invalid character " + QuoteText(std::string_view(&c, 1)) + " in host name");
    }
  }
  return OkStatus();
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Keep valid UTF-8 sequences, escape stray bytes.
      size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      bool valid = n > 0 && i + n <= text.size();
      for (size_t k = 1; valid && k < n; ++k) {
        valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      if (valid) {
        out.append(text.substr(i, n));
        // Skips the sequence's continuation bytes; the loop's ++i supplies the last step.
        i += n - 1;
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
    }
  }
  out += '"';
  return out;
}

Result<std::string> ParseUrlScheme(std::string_view raw) {
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    // The whole text is checked for control bytes first, so this error wins over every other one.
    if (u < 0x20 || u == 0x7f) return ParseError(raw, "net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  // The fragment is checked for escapes only.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    Status st = CheckEscapes(rest.substr(hash + 1));
    if (!st.ok()) return ParseError(raw, st.error().message());
    rest = rest.substr(0, hash);
  }
  // A lone "*" is accepted and has no scheme.
  if (rest == "*") return std::string();

  std::string scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      scheme = std::string(rest.substr(0, i));
      for (char& s : scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // The query is dropped without being checked.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("/")) {
    if (!scheme.empty()) return scheme;  // opaque form, e.g. mailto:x
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // A scheme-less reference whose first segment holds a colon is refused. For example "a:b/c"
    // fails, while "a/b:c" passes because its slash comes first.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseError(raw, "first path segment in URL cannot contain colon");
    }
  }
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash == std::string_view::npos ? authority.size() : slash);
    // The last '@' separates userinfo from host, and the userinfo is checked only for escapes.
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (at != std::string_view::npos) {
      Status st = CheckEscapes(authority.substr(0, at));
      if (!st.ok()) return ParseError(raw, "net/url: invalid userinfo");
    }
    Status st = CheckHost(host);
    if (!st.ok()) return ParseError(raw, st.error().message());
  }
  Status st = CheckEscapes(rest);
  if (!st.ok()) return ParseError(raw, st.error().message());
  return scheme;
}

std::string WireUrl(std::string_view raw) {
  // The fragment is cut off first, so bytes after '#' are never encoded.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
  std::string out;
  for (unsigned char c : raw) {
    // Blanks, control bytes, DEL and non-ASCII bytes become uppercase %XX. "a b" becomes "a%20b"
    // and "é" becomes "%C3%A9". A "%" is kept, so existing escapes pass through unchanged.
    if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace semsearch::media

/*
 * Rewrites "?" placeholders into numbered "$n" parameters, and renders a bound statement back with
 * its values written in. Bind and Explain both scan the text one position at a time. At each
 * position they first ask SkipSpan whether a quoted literal, quoted identifier, comment or
 * dollar-quoted string starts there, and copy any such span whole so nothing inside it is
 * rewritten. DollarTag is SkipSpan's helper for dollar-quote openings. Bind consumes arguments
 * strictly in placeholder order, and each parameter's number is its position in params.
 */
#include "store/sql.h"

#include <cctype>

namespace semsearch::store {
namespace {

// Bytes of 0x80 and above count as identifier characters, so UTF-8 letters in a name are treated
// as part of it; callers use this to tell a "$" or "E" that ends a word from one that starts a
// token.
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Length of a dollar-quote opening tag ("$$", "$tag$") at `i`, or 0 when there is none.
size_t DollarTag(std::string_view sql, size_t i) {
  if (sql[i] != '$') return 0;
  // For example, the second "$" in "a$b$" belongs to the identifier and opens nothing.
  if (i > 0 && IsIdentChar(sql[i - 1])) return 0;  // part of an identifier
  size_t j = i + 1;
  // "$1" is a positional parameter, not a tag; digits are allowed in a tag only after its first
  // character.
  if (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) return 0;  // $1
  while (j < sql.size() && sql[j] != '$') {
    char c = sql[j];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
          static_cast<unsigned char>(c) >= 0x80)) {
      return 0;
    }
    ++j;
  }
  // A "$" with no closing "$" in the rest of the text opens no tag.
  if (j >= sql.size()) return 0;
  // The length counts both dollars: "$$" gives 2 and "$tag$" gives 5.
  return j - i + 1;
}

// Index just past the quoted/commented span starting at `i`, or `i` when none starts there.
size_t SkipSpan(std::string_view sql, size_t i) {
  const size_t n = sql.size();
  char c = sql[i];
  if (c == '\'') {
    // Backslash escapes apply only in E'...' strings, and only when that E is not the last letter
    // of a longer word.
    bool backslash = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                     (i < 2 || !IsIdentChar(sql[i - 2]));
    size_t j = i + 1;
    while (j < n) {
      // Steps over the escaped character as well, so in E'\'' the escaped quote does not end the
      // literal.
      if (backslash && sql[j] == '\\') {
        j += 2;
        continue;
      }
      if (sql[j] == '\'') {
        // A doubled quote stands for one quote inside the literal, as in 'it''s'.
        if (j + 1 < n && sql[j + 1] == '\'') {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    // An unterminated literal runs to the end of the text.
    return n;
  }
  if (c == '"') {
    size_t j = i + 1;
    while (j < n) {
      if (sql[j] == '"') {
        if (j + 1 < n && sql[j + 1] == '"') {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return n;
  }
  if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
    size_t j = sql.find('\n', i);
    // The span includes the newline; a final comment without one ends at the end of the text.
    return j == std::string_view::npos ? n : j + 1;
  }
  if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
    int depth = 1;
    size_t j = i + 2;
    while (j < n && depth > 0) {
      if (sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') {
        ++depth;
        j += 2;
      } else if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
        --depth;
        j += 2;
      } else {
        ++j;
      }
    }
    return j;
  }
  if (size_t tag = DollarTag(sql, i); tag > 0) {
    std::string_view delim = sql.substr(i, tag);
    // The closing delimiter is the same tag text, so "$t$ ? $t$" is one span; if it never appears,
    // the span runs to the end.
    size_t end = sql.find(delim, i + tag);
    return end == std::string_view::npos ? n : end + tag;
  }
  // Returning i itself tells callers that no span starts here.
  return i;
}

}  // namespace

Result<BoundSql> Bind(std::string_view sql, std::span<const Arg> args) {
  BoundSql out;
  out.text.reserve(sql.size() + 16);
  size_t next_arg = 0;
  // Counts every "?", including ones left without an argument, so the check after the loop catches
  // both too few and too many arguments.
  size_t placeholders = 0;
  size_t i = 0;
  // The number is the size after the push, so numbering starts at 1 and runs on across list
  // elements: "x = ? AND id IN (?)" with 5 and {8,9} becomes "x = $1 AND id IN ($2,$3)".
  auto add_param = [&](const std::optional<std::string>& v) {
    out.params.push_back(v);
    out.text += '$';
    out.text += std::to_string(out.params.size());
  };
  while (i < sql.size()) {
    size_t end = SkipSpan(sql, i);
    if (end > i) {
      out.text.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    char c = sql[i];
    if (c != '?') {
      out.text += c;
      ++i;
      continue;
    }
    ++placeholders;
    ++i;
    // With the arguments used up, the "?" is dropped from the text; the count mismatch error below
    // is returned in any case.
    if (next_arg >= args.size()) continue;  // counted below
    const Arg& arg = args[next_arg++];
    if (!arg.is_list()) {
      // A non-list argument holds exactly one value, which is nullopt for SQL NULL.
      add_param(arg.values().front());
      continue;
    }
    // Directly inside parentheses, "(?)": the parentheses are already there.
    size_t k = out.text.size();
    while (k > 0 && std::isspace(static_cast<unsigned char>(out.text[k - 1]))) --k;
    // Looks back past whitespace already written, so "IN ( ?" also counts as directly inside
    // parentheses.
    bool in_parens = k > 0 && out.text[k - 1] == '(';
    if (!in_parens) out.text += '(';
    // An empty list adds no parameter, only the NULL keyword.
    if (arg.values().empty()) {
      out.text += "NULL";
    } else {
      for (size_t e = 0; e < arg.values().size(); ++e) {
        if (e > 0) out.text += ',';
        add_param(arg.values()[e]);
      }
    }
    if (!in_parens) out.text += ')';
  }
  if (placeholders != args.size()) {
    return Error("statement has " + std::to_string(placeholders) + " placeholders but " +
                     std::to_string(args.size()) + " arguments",
                 ErrorKind::kInvalidArgument);
  }
  // PostgreSQL's extended query protocol carries the parameter count as a 16-bit number, so more
  // values could not be sent in one statement.
  if (out.params.size() > 65535) {
    return Error("too many statement parameters: " + std::to_string(out.params.size()),
                 ErrorKind::kInvalidArgument);
  }
  return out;
}

// Only single quotes are doubled; backslashes pass through unchanged.
std::string QuoteLiteral(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string QuoteIdentifier(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string Explain(const BoundSql& bound) {
  std::string out;
  const std::string& sql = bound.text;
  size_t i = 0;
  while (i < sql.size()) {
    size_t end = SkipSpan(sql, i);
    if (end > i) {
      out.append(sql, i, end - i);
      i = end;
      continue;
    }
    // A "$" followed by digits is read as a parameter only when it does not continue an
    // identifier; quoted text was already copied by SkipSpan, so '$1' stays as written.
    if (sql[i] == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1])) &&
        (i == 0 || !IsIdentChar(sql[i - 1]))) {
      size_t j = i + 1;
      size_t n = 0;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) {
        n = n * 10 + static_cast<size_t>(sql[j] - '0');
        ++j;
      }
      // Numbers outside 1..params.size(), such as $0, or $10 when there are two values, are copied
      // as plain text.
      if (n >= 1 && n <= bound.params.size()) {
        const auto& v = bound.params[n - 1];
        out += v ? QuoteLiteral(*v) : "NULL";
        i = j;
        continue;
      }
    }
    out += sql[i];
    ++i;
  }
  return out;
}

}  // namespace semsearch::store

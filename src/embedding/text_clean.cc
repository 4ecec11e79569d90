/*
 * Makes byte strings storable in a text column by walking them one code point at a time. DecodeOne
 * reads one UTF-8 sequence or reports a single bad byte, and AppendUtf8 writes a code point back
 * out. ValidUtf8 copies valid sequences unchanged, while CleanTextForDatabase re-encodes every
 * code point and drops control characters.
 */
#include "embedding/text_clean.h"

#include <cstdint>

namespace semsearch::embedding {

namespace {

// Encodes a code point of at most U+10FFFF in one to four bytes; U+00E9 gives 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at `s[i]`; returns the bytes used (1 with U+FFFD for an invalid byte).
size_t DecodeOne(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t need = 0;
  uint32_t min = 0;
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 fall to the else branch, since they could only
  // start overlong or out-of-range sequences.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, min = 0x80, *cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, min = 0x800, *cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, min = 0x10000, *cp = b0 & 0x07;
  } else {
    *cp = 0xFFFD;
    return 1;
  }
  // A sequence cut off by the end of the text turns only its lead byte into U+FFFD, and decoding
  // resumes at the next byte.
  if (i + need >= s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  uint32_t v = *cp;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800) and UTF-16 surrogates.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    *cp = 0xFFFD;
    return 1;
  }
  *cp = v;
  return need + 1;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\0') {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t used = DecodeOne(text, i, &cp);
    // Only a bad byte is replaced; a valid encoded U+FFFD has used == 3 and is copied as it is.
    if (cp == 0xFFFD && used == 1) {
      AppendUtf8(cp, &out);
    } else {
      out.append(text.substr(i, used));
    }
    i += used;
  }
  return out;
}

std::string CleanTextForDatabase(std::string_view text) {
  if (text.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::string no_nul;
  no_nul.reserve(text.size());
  // NULs are removed before decoding, so the bytes on either side of a NUL are decoded as one
  // sequence.
  for (char c : text) {
    if (c != '\0') no_nul.push_back(c);
  }
  std::string_view s = no_nul;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    i += DecodeOne(s, i, &cp);
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (control && cp != '\t' && cp != '\n' && cp != '\r') continue;
    AppendUtf8(cp, &out);
  }
  return out;
}

}  // namespace semsearch::embedding

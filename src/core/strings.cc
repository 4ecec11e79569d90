/*
 * Implements the text helpers: byte-wise ASCII lower-casing, whitespace trimming on a view, and an
 * MD5 from OpenSSL's one-shot EVP_Digest written out as hexadecimal.
 */
#include "core/strings.h"

#include <openssl/evp.h>

#include <cctype>

namespace semsearch {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes of 0x80 and above out of tolower's negative, undefined
  // range.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: a byte 0x9f becomes "9f", so 16 digest bytes give 32 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace semsearch

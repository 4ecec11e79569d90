/*
 * Looks up a MIME type by file extension in a table read once from the system's mime.types file,
 * with keys normalized to a lowercase extension that starts with a dot.
 */
#include "core/mime_types.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "core/strings.h"

namespace semsearch {
namespace {

std::unordered_map<std::string, std::string> LoadTable() {
  std::unordered_map<std::string, std::string> table;
  // The second file is read only when the first yielded no entries, whether it was missing or
  // empty; emplace keeps the first type listed for an extension.
  for (const char* file : {"/etc/mime.types", "/usr/share/mime/mime.types"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) table.emplace("." + Lower(ext), type);
    }
    if (!table.empty()) break;
  }
  return table;
}

}  // namespace

std::string MimeTypeByExtension(std::string_view extension) {
  static const auto table = LoadTable();
  std::string key = Lower(extension);
  // "PDF" and ".pdf" both become the key ".pdf"; an empty extension stays empty and finds nothing.
  if (!key.empty() && key[0] != '.') key.insert(key.begin(), '.');
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace semsearch

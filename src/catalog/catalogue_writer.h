// What the catalogue writer takes: the listed files of a batch with their status, and the
// addition each file gets. The writer (FileManager::StoreBatch and WriteAdditions) decides per
// file whether it is new, changed or unchanged and writes only what changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace semsearch::catalog {

// One listed file with its status (and, in pass 2, the MIME type read for it).
struct Entry {
  std::string path;
  std::string name;  // empty: the writer takes the path's base name and lower-cased extension
  std::string ext;
  int64_t size = 0;
  int64_t modify_time = 0;
  bool need_mime = false;
  std::optional<Result<std::string>> mime;  // set when need_mime
};

struct AdditionRequest {
  int64_t file_id = 0;
  std::string mime;  // the MIME type handed on
  std::string path;
  bool only_check_exist = false;
};

// The answers for one addition, ready to be compared with what is stored.
struct AdditionPlan {
  int64_t file_id = 0;
  bool only_check_exist = false;
  bool scanned = false;
  bool text = false;      // the MIME type handed on is a text type
  std::string encoding;   // when text: the detected encoding, "None" when none
  size_t owner = 0;       // the entry it belongs to
  std::string error;      // set when its write failed
};

}  // namespace semsearch::catalog

// The file finder's command line and output: the scanner lists a user's files with `fdfind`,
// run in the user's home directory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace semsearch::catalog {

inline constexpr const char* kFdCommand = "fdfind";

// The 29 default exclude patterns, in order.
const std::vector<std::string>& DefaultIgnorePatterns();

struct FdSearch {
  std::vector<std::string> default_excludes;  // DefaultIgnorePatterns()
  std::vector<std::string> user_excludes;     // the user's patterns in force, unchanged
  bool enable_local_sync = false;             // adds the one-way-sync directory as a search path
  bool enable_external_media = false;         // adds the external-media directory as a search path
  std::string onewaysync_dir = ".oneway-sync";
  std::string external_dir = ".media";
};

// The argument list: "--type" "f", one "--exclude=PATTERN" per default then per user pattern,
// "--search-path" "." and the optional search paths. Each exclude is one argument with "=", so a
// pattern that begins with "-" is always the option's value, never an option of its own.
std::vector<std::string> BuildFdArgs(const FdSearch& search);

// The finder's output as relative paths, in its order: trimmed, split at "\n", empty lines
// dropped, a leading "./" removed.
std::vector<std::string> ParseFdOutput(std::string_view output);

// ParseFdOutput for output that arrives in pieces: every path is handed to `emit`, in order, as
// soon as no later text can change it. Feeding all pieces and then Finish() gives exactly the
// paths ParseFdOutput gives for the whole output.
class FdOutputParser {
 public:
  explicit FdOutputParser(std::function<void(std::string)> emit) : emit_(std::move(emit)) {}
  void Feed(std::string_view data);
  void Finish();

 private:
  void EmitLines(std::string_view text);

  std::function<void(std::string)> emit_;
  std::string tail_;      // text that trailing white space could still change
  bool started_ = false;  // a character other than white space was seen
};

// The first executable file named `name` in the directories of `search_path` (a PATH value);
// an error when there is none.
Result<std::string> LookPath(std::string_view name, std::string_view search_path);

}  // namespace semsearch::catalog

/*
 * Builds fdfind's argument list, turns its output into relative paths either all at once or piece
 * by piece as it arrives, and finds an executable on a PATH value. ParseFdOutput and
 * FdOutputParser follow one rule: trim white space at both ends of the whole output, split at
 * "\n", drop empty lines and strip one leading "./".
 */
#include "catalog/fd.h"

#include <sys/stat.h>
#include <unistd.h>

namespace semsearch::catalog {

const std::vector<std::string>& DefaultIgnorePatterns() {
  // A function-local static is built on the first call and shared by every caller; BuildFdArgs
  // emits the excludes in this order.
  static const std::vector<std::string> patterns = {
      ".git",    ".svn",      ".hg",    "node_modules", ".vscode", ".idea",   "__pycache__",
      ".DS_Store", "Thumbs.db", "*.tmp", "*.log",      "*.swp",   "*.bak",   "*.pyc",
      "*.class", "*.o",       "*.so",   "*.exe",        "*.dll",   ".cache",  ".npm",
      ".yarn",   "dist",      "build",  "target",       ".terraform", ".Trash",
      ".media/snapshot", ".media/RemoteFS"};
  return patterns;
}

std::vector<std::string> BuildFdArgs(const FdSearch& search) {
  std::vector<std::string> args = {"--type", "f"};
  for (const auto& p : search.default_excludes) args.push_back("--exclude=" + p);
  for (const auto& p : search.user_excludes) args.push_back("--exclude=" + p);
  args.insert(args.end(), {"--search-path", "."});
  // Search paths are relative to fdfind's working directory; the sync directory always precedes
  // the media one.
  if (search.enable_local_sync) args.insert(args.end(), {"--search-path", search.onewaysync_dir});
  if (search.enable_external_media) args.insert(args.end(), {"--search-path", search.external_dir});
  return args;
}

std::vector<std::string> ParseFdOutput(std::string_view output) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = output.size();
  while (b < e && is_space(output[b])) ++b;
  while (e > b && is_space(output[e - 1])) --e;
  output = output.substr(b, e - b);

  std::vector<std::string> paths;
  size_t start = 0;
  // Only white space at the very ends is trimmed, so "a\n \nb" yields "a", " " and "b"; an
  // all-white-space output gives no paths.
  while (start <= output.size() && !output.empty()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      if (line.starts_with("./")) line.remove_prefix(2);
      paths.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return paths;
}

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

void FdOutputParser::EmitLines(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      if (line.starts_with("./")) line.remove_prefix(2);
      emit_(std::string(line));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

void FdOutputParser::Feed(std::string_view data) {
  // Leading white space is dropped across pieces until the first other character arrives; after
  // that the front is never stripped again.
  if (!started_) {
    while (!data.empty() && IsSpace(data.front())) data.remove_prefix(1);
    if (data.empty()) return;
    started_ = true;
  }
  tail_.append(data);
  // Lines that end before the last character other than white space are final.
  size_t last = tail_.size();
  while (last > 0 && IsSpace(tail_[last - 1])) --last;
  if (last == 0) return;
  // The search starts before the last non-space character: for tail_ "./a\n \n", last is 3 and no
  // newline precedes it, so nothing is emitted, because the " " line would stay if more text came
  // and be trimmed if the output ended.
  size_t nl = tail_.rfind('\n', last - 1);
  if (nl == std::string::npos) return;
  EmitLines(std::string_view(tail_).substr(0, nl));
  tail_.erase(0, nl + 1);
}

void FdOutputParser::Finish() {
  size_t end = tail_.size();
  while (end > 0 && IsSpace(tail_[end - 1])) --end;
  // Finish applies the end trim that streaming had to defer, then emits what remains.
  if (end > 0) EmitLines(std::string_view(tail_).substr(0, end));
  tail_.clear();
}

Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t colon = search_path.find(':', start);
    std::string_view dir = search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty PATH entry, as in "a::b", stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    struct stat st {};
    // A directory or a file this process cannot execute is skipped and the search moves on.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return Error("exec: \"" + std::string(name) + "\": executable file not found in $PATH",
               ErrorKind::kNotFound);
}

}  // namespace semsearch::catalog

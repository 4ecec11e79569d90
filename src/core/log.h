// The five named loggers ("backend", "userconfig", "thumbnail", "embedding", "rag") and
// structured log lines: a fixed message followed by key=value fields.
//
//   logging::Error(logging::Backend(), "check is admin error", "uid", uid, "err", err);
//
// Loggers are the one process-wide facility; level changes are safe while other threads log.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace semsearch::logging {

inline constexpr const char* kBackend = "backend";
inline constexpr const char* kUserConfig = "userconfig";
inline constexpr const char* kThumbnail = "thumbnail";
inline constexpr const char* kEmbedding = "embedding";
inline constexpr const char* kRag = "rag";

// Creates the five loggers (idempotent; also done lazily by Get).
void Init();

// The sorted names of every named logger.
std::vector<std::string> Names();

spdlog::logger& Get(std::string_view name);
inline spdlog::logger& Backend() { return Get(kBackend); }
inline spdlog::logger& UserConfig() { return Get(kUserConfig); }
inline spdlog::logger& Thumbnail() { return Get(kThumbnail); }
inline spdlog::logger& Embedding() { return Get(kEmbedding); }
inline spdlog::logger& Rag() { return Get(kRag); }

void SetAllLevels(spdlog::level::level_enum level);

// The log-detail switch. "?" lists the loggers, "warn" sets all to warning, anything else is a
// regular expression over logger names whose matches are set to debug.
enum class DetailOutcome { kApplied, kListed, kBadExpression };
// Applies the switch without leaving the process; `printed` receives what would be printed.
DetailOutcome ApplyDetailSwitch(std::string_view arg, std::string* printed);
// Applies the switch as the process does at start: prints on stdout and exits with status 0 after
// "?" and 255 after an expression that does not compile.
void DetailSwitch(std::string_view arg);

// Formats one field value: strings as they are (quoted when they hold blanks, quotes or '='),
// Errors by their message, everything else through fmt.
std::string FieldText(const std::string& value);
std::string FieldText(std::string_view value);
std::string FieldText(const char* value);
std::string FieldText(const semsearch::Error& value);
std::string FieldText(bool value);
template <typename T>
std::string FieldText(const T& value) {
  return fmt::format("{}", value);
}

namespace internal {
inline void AppendFields(std::string&) {}
template <typename V, typename... Rest>
void AppendFields(std::string& line, std::string_view key, const V& value, const Rest&... rest) {
  line += ' ';
  line += key;
  line += '=';
  line += FieldText(value);
  AppendFields(line, rest...);
}
}  // namespace internal

// Writes `message` followed by the key/value pairs at `level`.
template <typename... KV>
void Log(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
         const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "fields come in key/value pairs");
  if (!logger.should_log(level)) return;
  std::string line(message);
  internal::AppendFields(line, kv...);
  logger.log(level, "{}", line);
}

template <typename... KV>
void Debug(spdlog::logger& l, std::string_view m, const KV&... kv) { Log(l, spdlog::level::debug, m, kv...); }
template <typename... KV>
void Info(spdlog::logger& l, std::string_view m, const KV&... kv) { Log(l, spdlog::level::info, m, kv...); }
template <typename... KV>
void Warn(spdlog::logger& l, std::string_view m, const KV&... kv) { Log(l, spdlog::level::warn, m, kv...); }
template <typename... KV>
void Error(spdlog::logger& l, std::string_view m, const KV&... kv) { Log(l, spdlog::level::err, m, kv...); }

// Ends the process at once with `status`, after flushing what is written so far. No destructor
// runs: background threads may still be logging, and tearing down the loggers under them would
// turn the exit into a crash.
[[noreturn]] void Exit(int status);

// Logs at fatal level and ends the process with exit status 1.
template <typename... KV>
[[noreturn]] void Fatal(spdlog::logger& l, std::string_view m, const KV&... kv) {
  Log(l, spdlog::level::critical, m, kv...);
  l.flush();
  Exit(1);
}

// The process's standard logger: one line on standard error prefixed with date and time.
void Std(std::string_view line);

// Captures every line written by the named loggers while alive (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string Text() const;
  // Number of captured lines containing `needle`.
  int Count(std::string_view needle) const;

 private:
  std::shared_ptr<std::ostringstream> stream_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace semsearch::logging

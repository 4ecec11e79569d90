// The database statement logger: every entry goes to standard output as "\r\n", date and time
// ("2006/01/02 15:04:05 "), then a coloured entry naming the caller's file:line.
//
// Levels: at kWarn (the default) failing statements and statements slower than the threshold are
// logged; at kInfo every statement is. A lookup that found no record ("record not found") is never
// logged as a failure. With parameterised logging, statements show their "$n" placeholders and no
// values; without it (development builds), values are written into the statement.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/result.h"

namespace semsearch::store {

enum class LogLevel { kSilent = 1, kError = 2, kWarn = 3, kInfo = 4 };

class StatementLogger {
 public:
  // Receives each complete entry (prefix, date and time, text, final line feed).
  using Sink = std::function<void(const std::string&)>;
  // Local wall time for the date and time of an entry.
  using Now = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    LogLevel level = LogLevel::kWarn;
    std::chrono::milliseconds slow_threshold{200};
    bool ignore_record_not_found = true;
    bool colorful = true;
    bool parameterized = true;  // !IsDevshell()
    Sink sink;                  // empty: standard output
    Now now;                    // empty: the system clock
  };

  StatementLogger() : StatementLogger(Options{}) {}
  explicit StatementLogger(Options options);

  // A copy writing to the same sink at another level.
  StatementLogger WithLevel(LogLevel level) const;

  LogLevel level() const { return options_.level; }
  bool parameterized() const { return options_.parameterized; }
  const Options& options() const { return options_; }

  // Plain messages in the info, warning and error formats.
  void Info(std::source_location loc, std::string_view message) const;
  void Warn(std::source_location loc, std::string_view message) const;
  void Error(std::source_location loc, std::string_view message) const;

  // One executed statement. `rows` is the affected or returned row count, -1 when unknown;
  // `error` is set when the statement failed (a kRecordNotFound error for an empty lookup).
  void Trace(std::source_location loc, std::chrono::nanoseconds elapsed, std::string_view statement,
             int64_t rows, const semsearch::Error* error) const;

  // "200ms", "1.5s": durations as the slow tag prints them.
  static std::string FormatDuration(std::chrono::nanoseconds d);

 private:
  void Write(const std::string& entry) const;

  Options options_;
};

}  // namespace semsearch::store

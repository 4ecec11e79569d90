/*
 * Formats and writes database log entries. Info, Warn, Error and Trace each return early when the
 * configured level is too low, then build the entry text with or without ANSI colour codes and
 * hand it to Write. Write puts a line break and the local date and time in front, makes sure the
 * entry ends with a line feed, and passes it to the sink or to standard output. Trace picks one of
 * three formats for each statement: failure, slow statement or plain trace. LogLevel values rise
 * from kSilent to kInfo, so the level checks compare them as numbers.
 */
#include "store/statement_logger.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace semsearch::store {
namespace {

// ESC colour codes of the entry formats.
constexpr const char* kReset = "\033[0m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kMagenta = "\033[35m";
constexpr const char* kBlueBold = "\033[34;1m";
constexpr const char* kMagentaBold = "\033[35;1m";
constexpr const char* kRedBold = "\033[31;1m";

// Renders the caller's position as "file:line".
std::string Location(std::source_location loc) {
  return fmt::format("{}:{}", loc.file_name(), loc.line());
}

void WriteStdout(const std::string& entry) {
  // One fwrite per entry keeps entries from different threads whole.
  static std::mutex mu;
  // The mutex is shared by every logger that writes to standard output, and the flush makes each
  // entry visible at once.
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(entry.data(), 1, entry.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

StatementLogger::StatementLogger(Options options) : options_(std::move(options)) {}

// The copy keeps the sink, clock, threshold and colour settings; only the level changes.
StatementLogger StatementLogger::WithLevel(LogLevel level) const {
  Options o = options_;
  o.level = level;
  return StatementLogger(std::move(o));
}

// For example, the default 200ms threshold is 200000000 ns, formatted as "200.000000000" and
// trimmed to "200ms", and 1500000000 ns gives "1.5s". Negative durations keep a leading "-".
std::string StatementLogger::FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  // Nine decimals keep nanosecond precision in every unit; trailing zeros and then a bare point
  // are stripped.
  auto trim = [](double v) {
    std::string s = fmt::format("{:.9f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  // Below one microsecond the count is printed as a whole number.
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + trim(ns / 1e3) + "µs";
  if (ns < 1000000000) return sign + trim(ns / 1e6) + "ms";
  return sign + trim(ns / 1e9) + "s";
}

void StatementLogger::Write(const std::string& text) const {
  // An injected clock lets tests fix the date prefix.
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r is the reentrant POSIX form, so concurrent writers do not share one static tm.
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string entry = "\r\n";
  entry += date;
  entry += text;
  // A line feed is added only when the text does not already end with one.
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  if (options_.sink) {
    options_.sink(entry);
  } else {
    WriteStdout(entry);
  }
}

void StatementLogger::Info(std::source_location loc, std::string_view message) const {
  // Info entries appear only at kInfo, warnings at kWarn or kInfo, and errors at every level
  // except kSilent.
  if (options_.level < LogLevel::kInfo) return;
  if (options_.colorful) {
    Write(fmt::format("{}{}\n{}{}[info] {}{}", kGreen, Location(loc), kReset, kGreen, kReset, message));
  } else {
    Write(fmt::format("{}\n[info] {}", Location(loc), message));
  }
}

void StatementLogger::Warn(std::source_location loc, std::string_view message) const {
  if (options_.level < LogLevel::kWarn) return;
  if (options_.colorful) {
    Write(fmt::format("{}{}\n{}{}[warn] {}{}", kBlueBold, Location(loc), kReset, kMagenta, kReset,
                      message));
  } else {
    Write(fmt::format("{}\n[warn] {}", Location(loc), message));
  }
}

void StatementLogger::Error(std::source_location loc, std::string_view message) const {
  if (options_.level < LogLevel::kError) return;
  if (options_.colorful) {
    Write(fmt::format("{}{}\n{}{}[error] {}{}", kMagenta, Location(loc), kReset, kRed, kReset, message));
  } else {
    Write(fmt::format("{}\n[error] {}", Location(loc), message));
  }
}

void StatementLogger::Trace(std::source_location loc, std::chrono::nanoseconds elapsed,
                            std::string_view statement, int64_t rows,
                            const semsearch::Error* error) const {
  // At kSilent nothing is traced, not even failures.
  if (options_.level <= LogLevel::kSilent) return;
  const double ms = static_cast<double>(elapsed.count()) / 1e6;
  // A negative row count means unknown and prints as "-".
  const std::string rows_text = rows < 0 ? "-" : std::to_string(rows);
  const bool not_found = error != nullptr && error->Is(ErrorKind::kRecordNotFound);
  // A zero threshold turns the slow check off; the comparison is strict, so a statement taking
  // exactly the threshold is not slow.
  const bool slow = options_.slow_threshold.count() > 0 && elapsed > options_.slow_threshold;
  // An ignored record-not-found error skips this branch and is then treated like a success, so it
  // may still appear as slow or, at kInfo, as a plain trace. Failures take precedence over the
  // slow tag.
  if (error != nullptr && options_.level >= LogLevel::kError &&
      (!not_found || !options_.ignore_record_not_found)) {
    if (options_.colorful) {
      Write(fmt::format("{}{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kRedBold, Location(loc),
                        kMagentaBold, error->message(), kReset, kYellow, ms, kBlueBold, rows_text,
                        kReset, statement));
    } else {
      Write(fmt::format("{} {}\n[{:.3f}ms] [rows:{}] {}", Location(loc), error->message(), ms,
                        rows_text, statement));
    }
  } else if (slow && options_.level >= LogLevel::kWarn) {
    // For example, with the 200ms threshold a 250ms statement logged at kWarn is tagged "SLOW SQL
    // >= 200ms".
    std::string tag = "SLOW SQL >= " + FormatDuration(options_.slow_threshold);
    if (options_.colorful) {
      Write(fmt::format("{}{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}{}", kGreen, Location(loc),
                        kYellow, tag, kReset, kRedBold, ms, kYellow, rows_text, kMagenta, statement,
                        kReset));
    } else {
      Write(fmt::format("{} {}\n[{:.3f}ms] [rows:{}] {}", Location(loc), tag, ms, rows_text,
                        statement));
    }
  } else if (options_.level == LogLevel::kInfo) {
    // Plain traces of fast, successful statements appear only at kInfo.
    if (options_.colorful) {
      Write(fmt::format("{}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kGreen, Location(loc), kReset,
                        kYellow, ms, kBlueBold, rows_text, kReset, statement));
    } else {
      Write(fmt::format("{}\n[{:.3f}ms] [rows:{}] {}", Location(loc), ms, rows_text, statement));
    }
  }
}

}  // namespace semsearch::store

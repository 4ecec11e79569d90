/*
 * Builds five named spdlog loggers that share one stderr sink and are created once, on the first
 * Get, along with the tools around them. The detail switch, SetAllLevels and Capture all reach the
 * loggers through Get over the same kNames list. A custom %* flag names each line's level, and
 * Capture adds an in-memory sink to every logger while it is alive. Exit and Std bypass spdlog to
 * flush or write the standard streams.
 */
#include "core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <regex>

namespace semsearch::logging {
namespace {

constexpr std::array<const char*, 5> kNames = {kBackend, kUserConfig, kThumbnail, kEmbedding, kRag};

// Registering an existing name makes spdlog throw, so creation must run exactly once, even under
// concurrent Get.
std::once_flag init_once;

// The level name of a line ("%*"): spdlog's names, except that the fatal level, spdlog's
// "critical", is written as "fatal".
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto name = msg.level == spdlog::level::critical ? spdlog::string_view_t("fatal")
                                                     : spdlog::level::to_string_view(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// add_flag must come before set_pattern, which compiles the pattern against the flags known at
// that moment.
std::unique_ptr<spdlog::formatter> Formatter(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').set_pattern(pattern);
  return formatter;
}

// Each logger starts at info and flushes on warning or above; debug lines are dropped until the
// detail switch lowers a level.
void CreateLoggers() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  for (const char* name : kNames) {
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_formatter(Formatter("%Y-%m-%d %H:%M:%S.%e %^%*%$ [%n] %v"));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::warn);
    spdlog::register_logger(logger);
  }
}

// Characters that would split a key=value field force quoting, and so does an empty value: rpc
// failed becomes "rpc failed".
bool NeedsQuotes(std::string_view value) {
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t';
  });
}

std::string Quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

void Init() { std::call_once(init_once, CreateLoggers); }

std::vector<std::string> Names() {
  std::vector<std::string> names(kNames.begin(), kNames.end());
  std::sort(names.begin(), names.end());
  return names;
}

// An unknown name yields the backend logger instead of failing.
spdlog::logger& Get(std::string_view name) {
  Init();
  auto logger = spdlog::get(std::string(name));
  if (!logger) logger = spdlog::get(kBackend);
  return *logger;
}

void SetAllLevels(spdlog::level::level_enum level) {
  for (const char* name : kNames) Get(name).set_level(level);
}

// "?" and "warn" are matched first and never compiled as expressions. Anything else is searched in
// each name, not fully matched, so "." selects all five loggers and "^(rag|thumbnail)$" selects
// two. Loggers that do not match keep their level.
DetailOutcome ApplyDetailSwitch(std::string_view arg, std::string* printed) {
  if (arg == "?") {
    std::string line = "All Modules: [";
    auto names = Names();
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) line += ' ';
      line += names[i];
    }
    line += "]\n";
    if (printed != nullptr) *printed = line;
    return DetailOutcome::kListed;
  }
  if (arg == "warn") {
    SetAllLevels(spdlog::level::warn);
    return DetailOutcome::kApplied;
  }
  std::regex expression;
  try {
    expression = std::regex(std::string(arg));
  } catch (const std::regex_error& e) {
    if (printed != nullptr) *printed = std::string(e.what()) + "\n";
    return DetailOutcome::kBadExpression;
  }
  for (const char* name : kNames) {
    if (std::regex_search(name, expression)) Get(name).set_level(spdlog::level::debug);
  }
  return DetailOutcome::kApplied;
}

// Only kApplied returns; the other outcomes print and then end the process.
void DetailSwitch(std::string_view arg) {
  std::string printed;
  switch (ApplyDetailSwitch(arg, &printed)) {
    case DetailOutcome::kApplied:
      return;
    case DetailOutcome::kListed:
      std::cout << printed << std::flush;
      std::exit(0);
    case DetailOutcome::kBadExpression:
      std::cout << printed << std::flush;
      std::exit(255);
  }
}

std::string FieldText(const std::string& value) { return FieldText(std::string_view(value)); }
std::string FieldText(std::string_view value) {
  return NeedsQuotes(value) ? Quote(value) : std::string(value);
}
std::string FieldText(const char* value) { return FieldText(std::string_view(value)); }
std::string FieldText(const semsearch::Error& value) { return FieldText(std::string_view(value.message())); }
std::string FieldText(bool value) { return value ? "true" : "false"; }

// _Exit skips atexit handlers and static destructors, so these flushes are the only chance for
// buffered output to be written.
void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// One fwrite per call, with a newline added when missing, so each call writes one whole line.
void Std(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string out = std::string(stamp) + " " + std::string(line);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// force_flush on a shared stream lets Text and Count see each line at once; the pattern drops the
// timestamp so tests can match fixed text.
Capture::Capture() : stream_(std::make_shared<std::ostringstream>()) {
  sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_, /*force_flush=*/true);
  sink_->set_formatter(Formatter("%* [%n] %v"));
  for (const char* name : kNames) Get(name).sinks().push_back(sink_);
}

// Removes this sink by pointer, leaving the stderr sink in place.
Capture::~Capture() {
  for (const char* name : kNames) {
    auto& sinks = Get(name).sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
}

std::string Capture::Text() const { return stream_->str(); }

// Counts lines, not occurrences.
int Capture::Count(std::string_view needle) const {
  std::istringstream lines(stream_->str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace semsearch::logging

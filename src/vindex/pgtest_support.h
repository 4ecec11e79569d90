// Shared pieces of the index manager's database tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"
#include "store/testing/pg_test_db.h"

namespace semsearch::vindex::testing {

// Every statement the pool runs, with values written in (from any thread).
class StatementLog {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(entry);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
  }
  // Counts the entries that contain needle, not the occurrences. An entry holding the needle twice
  // adds only one.
  int Count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& e : entries_) n += e.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // Joins the entries with no separator, so a substring search on the result can also match across
  // two adjacent entries.
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& e : entries_) out += e;
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards entries_
  std::vector<std::string> entries_;
};

class IndexPgTest : public store::testing::PgTest {
 protected:
  // Warn level with parameters written in and no colour gives plain log lines with the values
  // inline. The sink lambda captures a copy of the shared_ptr rather than this, so the log stays
  // alive for as long as any pool holds the sink.
  store::DbOptions Options() const override {
    store::DbOptions o;
    o.logger.level = store::LogLevel::kWarn;
    o.logger.parameterized = false;
    o.logger.colorful = false;
    auto log = statements_;
    o.logger.sink = [log](const std::string& e) { log->Add(e); };
    return o;
  }
  // The pool that logs every statement into statements().
  store::Db logged() const { return db().WithInfoLogging(); }
  StatementLog& statements() { return *statements_; }

  // Waits up to `limit` for `done` to hold.
  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // Polls every 20 ms. The last done() after the deadline gives one more try when the deadline
    // passed during a sleep.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // Returns -1 both when the query fails, which also records a test failure, and when cell (0,0)
  // is not an int64. Callers cannot tell these two cases apart.
  int64_t Count(const std::string& sql) {
    auto r = db().Query(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return -1;
    return r->Get<int64_t>(0, 0).value_or(-1);
  }

  // Index names of a table, from pg_indexes.
  std::vector<std::string> IndexNames(const std::string& table) {
    std::vector<std::string> out;
    auto r = db().Query("SELECT indexname FROM pg_indexes WHERE tablename = ? ORDER BY indexname",
                        table);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return out;
    for (int i = 0; i < r->size(); ++i) out.emplace_back(r->Text(i, 0));
    return out;
  }

 private:
  // Shared with every sink created by Options(), so statements logged from any pool thread land in
  // the same list.
  std::shared_ptr<StatementLog> statements_ = std::make_shared<StatementLog>();
};

}  // namespace semsearch::vindex::testing

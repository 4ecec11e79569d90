// The addition backfill: records without a FileAddition get one, a batch at a time, lowest ids
// first.
#include <algorithm>

#include "catalog/catalogue_store.h"
#include "catalog/catalogue_writer.h"
#include "catalog/file_manager.h"
#include "core/log.h"

namespace semsearch::catalog {

// Returns the number of records taken, or 0 when there was nothing to do, a pass is running, or a
// stop came before any plan. Otherwise it returns the first error met.
Result<size_t> FileManager::BackfillOnce() {
  if (passes_running_.load() > 0) return size_t{0};
  auto found = FindWithoutAddition(db_, static_cast<int64_t>(options_.backfill_batch));
  if (!found.ok()) {
    logging::Error(logging::Rag(), "check is null additions record error", "err", found.error());
    return found.error();
  }
  std::vector<store::FileMetadata> records = std::move(*found);
  if (records.empty()) return size_t{0};

  // The checks first, then one transaction per user holding that user's lock.
  std::vector<AdditionPlan> plans;
  plans.reserve(records.size());
  for (size_t i = 0; i < records.size() && !stopping(); ++i) {
    const auto& m = records[i];
    AdditionRequest req{static_cast<int64_t>(m.ID), m.Mime, m.Path, true};
    AdditionPlan plan = PlanAddition(UserView(m.UID), req);
    // owner is the record's index in records; later steps use it to find the plan's UID and the
    // record to log.
    plan.owner = i;
    plans.push_back(std::move(plan));
  }
  // Collects the distinct UIDs in order of first appearance. Records of users a, b, a give [a, b],
  // so there are two transactions and the first writes two plans.
  std::vector<std::string> uids;
  for (const auto& p : plans) {
    const std::string& uid = records[p.owner].UID;
    if (std::find(uids.begin(), uids.end(), uid) == uids.end()) uids.push_back(uid);
  }
  std::optional<Error> first_error;
  for (const auto& uid : uids) {
    std::vector<AdditionPlan> mine;
    for (const auto& p : plans) {
      if (records[p.owner].UID == uid) mine.push_back(p);
    }
    Status s = db_.Transaction([&](store::Tx& tx) -> Status {
      if (Status l = LockUserCatalogue(tx, uid); !l.ok()) return l;
      return WriteAdditions(tx, mine);
    });
    // A failed transaction counts against every plan of that user, while a plan's own error counts
    // only against that plan. Each is logged, and only the first error is returned.
    for (const auto& p : mine) {
      if (!s.ok() || !p.error.empty()) {
        Error err = s.ok() ? Error(p.error) : s.error();
        logging::Error(logging::Rag(), "extra store file addition error", "meta",
                       records[p.owner].ToJson().dump(), "err", err);
        if (!first_error) first_error = err;
      }
    }
  }
  if (first_error) return *first_error;  // the batch is taken again
  if (plans.empty()) return size_t{0};
  return records.size();
}

void FileManager::BackfillLoop() {
  while (!stopping()) {
    auto done = BackfillOnce();
    if (!done.ok()) {
      if (!Pause(options_.backfill_error_pause)) return;
      continue;
    }
    // A batch with records is followed at once by the next, and only an empty round waits the idle
    // pause. The loop ends when Pause returns false.
    if (*done == 0 && !Pause(options_.backfill_idle_pause)) return;
  }
}

}  // namespace semsearch::catalog

// Versioned migrations, each run once per database and recorded in the table `migrations`
// (one column `id` varchar(255), the primary key).
//
//   Status s = RunMigrations(db, {
//       {"text_202508211618", [](const Db& db) -> Status { ... }},
//       {"text_20250801105035", ...}});
//
// The list is checked first: the id "SCHEMA_INIT" is reserved and ids must be distinct; nothing
// runs otherwise. Each migration whose id is not recorded runs in list order; a failure stops the
// run with that error and leaves the id unrecorded (it runs again next time). No transaction
// encloses a step: what a failing step did before its failure stays done.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "store/db.h"

namespace semsearch::store {

inline constexpr const char* kReservedMigrationId = "SCHEMA_INIT";

struct Migration {
  std::string id;  // at most 255 characters
  std::function<Status(const Db&)> migrate;
  std::function<Status(const Db&)> rollback;  // kept for the record; never run
};

Status RunMigrations(const Db& db, const std::vector<Migration>& migrations);

}  // namespace semsearch::store

/*
 * Runs each unrecorded migration once, in list order. The whole list's ids are checked before the
 * table is created or any step runs. An id is recorded only after its step succeeds, so a failed
 * step leaves its id to run again.
 */
#include "store/migrations.h"

#include <unordered_set>

namespace semsearch::store {

Status RunMigrations(const Db& db, const std::vector<Migration>& migrations) {
  std::unordered_set<std::string> seen;
  for (const Migration& m : migrations) {
    if (m.id == kReservedMigrationId) {
      return Error("reserved migration id: \"" + m.id + "\"", ErrorKind::kInvalidArgument);
    }
    if (!seen.insert(m.id).second) {
      return Error("duplicated migration id: \"" + m.id + "\"", ErrorKind::kInvalidArgument);
    }
  }
  if (auto r = db.Exec("CREATE TABLE IF NOT EXISTS \"migrations\" (\"id\" varchar(255) NOT NULL, "
                       "PRIMARY KEY (\"id\"))");
      !r.ok()) {
    return r.error();
  }
  for (const Migration& m : migrations) {
    auto count = db.Query("SELECT count(*) FROM \"migrations\" WHERE \"id\" = ?", m.id);
    if (!count.ok()) return count.error();
    // count(*) is read as text, and any value other than "0" means the id is already recorded, so
    // the step is skipped.
    if (count->Text(0, 0) != "0") continue;
    if (!m.migrate) return Error("migration \"" + m.id + "\" has no step");
    Status s = m.migrate(db);
    if (!s.ok()) return s;
    if (auto r = db.Exec("INSERT INTO \"migrations\" (\"id\") VALUES (?)", m.id); !r.ok()) {
      return r.error();
    }
  }
  return OkStatus();
}

}  // namespace semsearch::store

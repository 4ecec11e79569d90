// Makes the database refuse chosen writes of file_embeddings rows, for tests of what the pipeline
// does when recording a file's status fails.
//
//   ASSERT_TRUE(RefuseStatusWrites(db(), "UPDATE", {{id, "NEW.status = 'finish'"}}).ok());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/sql.h"

namespace semsearch::embedding::testing {

// One refused write: a row of this file for which `when` (a condition on NEW) holds.
struct RefusedWrite {
  uint64_t file_id;
  std::string when = "TRUE";
};

// Installs a trigger that raises "refused for the test" on every `events` write ("UPDATE",
// "INSERT OR UPDATE") of a file_embeddings row matching one of `refused`.
inline Status RefuseStatusWrites(const store::Db& db, const std::string& events,
                                 const std::vector<RefusedWrite>& refused) {
  std::string body;
  for (const auto& r : refused) {
    body += "IF NEW.file_id = " + std::to_string(r.file_id) + " AND (" + r.when +
            ") THEN RAISE EXCEPTION 'refused for the test'; END IF; ";
  }
  auto made = db.Exec(store::Sql(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + body +
      "RETURN NEW; END $$; CREATE TRIGGER refuse BEFORE " + events +
      " ON file_embeddings FOR EACH ROW EXECUTE FUNCTION refuse()"));
  if (!made.ok()) return made.error();
  return OkStatus();
}

}  // namespace semsearch::embedding::testing

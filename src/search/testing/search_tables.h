// The tables a search reads and a stale-file deletion clears: the catalogue and every table
// derived from a file, created in a test database.
#pragma once

#include "catalog/catalogue_store.h"
#include "core/result.h"
#include "store/db.h"
#include "store/testing/file_tables.h"

namespace semsearch::search::testing {

inline Status CreateSearchTables(const store::Db& db) {
  if (Status s = catalog::InitFileManager(db); !s.ok()) return s;
  return store::testing::CreateFileDerivedTables(db);
}

}  // namespace semsearch::search::testing

// The tables of rows derived from a catalogued file, created in a test database: the service's
// deletion of a file clears each of them, so a test that deletes files needs them all.
#pragma once

#include <tuple>
#include <type_traits>

#include "core/result.h"
#include "store/db.h"
#include "store/records.h"
#include "store/schema.h"

namespace semsearch::store::testing {

// Brings each table to its shape in turn; the first error ends it.
template <typename... R>
Status CreateTables(const Db& db, std::type_identity<std::tuple<R...>>) {
  Status s = OkStatus();
  (void)((s = AutoMigrate<R>(db)).ok() && ...);
  return s;
}

inline Status CreateFileDerivedTables(const Db& db) {
  return CreateTables(db, std::type_identity<FileDerivedRecords>{});
}

}  // namespace semsearch::store::testing

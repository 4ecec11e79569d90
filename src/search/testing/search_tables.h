// The tables a search reads and a stale-file deletion clears: the catalogue and every table
// derived from a file, created in a test database.
#pragma once

#include "catalog/catalogue_store.h"
#include "core/result.h"
#include "store/db.h"
#include "store/records.h"
#include "store/schema.h"

namespace semsearch::search::testing {

inline Status CreateSearchTables(const store::Db& db) {
  if (Status s = catalog::InitFileManager(db); !s.ok()) return s;
  for (Status s : {store::AutoMigrate<store::Bgem3Embedding>(db),
                   store::AutoMigrate<store::ImageEmbeddingV3>(db),
                   store::AutoMigrate<store::ImageOcr>(db),
                   store::AutoMigrate<store::VideoKeyframeEmbeddingV3>(db),
                   store::AutoMigrate<store::VideoKeyframeCaptionEmbeddingV3>(db),
                   store::AutoMigrate<store::VideoSubtitleEmbeddingV3>(db)}) {
    if (!s.ok()) return s;
  }
  return OkStatus();
}

}  // namespace semsearch::search::testing

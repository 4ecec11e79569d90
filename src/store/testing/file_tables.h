// The tables of rows derived from a catalogued file, created in a test database: the service's
// deletion of a file clears each of them, so a test that deletes files needs them all.
#pragma once

#include "core/result.h"
#include "store/db.h"
#include "store/records.h"
#include "store/schema.h"

namespace semsearch::store::testing {

inline Status CreateFileDerivedTables(const Db& db) {
  for (Status s : {AutoMigrate<Bgem3Embedding>(db), AutoMigrate<ImageEmbeddingV3>(db),
                   AutoMigrate<ImageOcr>(db), AutoMigrate<VideoKeyframeEmbeddingV3>(db),
                   AutoMigrate<VideoKeyframeCaptionEmbeddingV3>(db),
                   AutoMigrate<VideoSubtitleEmbeddingV3>(db)}) {
    if (!s.ok()) return s;
  }
  return OkStatus();
}

}  // namespace semsearch::store::testing

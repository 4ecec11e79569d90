/*
 * Runs the catalogue's start-up schema steps and deletes files together with their rows in the
 * per-file tables. InitFileManager stops at the first failing step. DeleteFileMetdata removes the
 * catalogue rows and then each table's rows inside one transaction.
 */
#include "store/file_catalog.h"

#include "core/log.h"
#include "store/file_work_queue.h"
#include "store/record_ops.h"
#include "store/records.h"

namespace semsearch::store {
namespace {

// Tables holding rows per file, in deletion order, with the empty record naming each.
struct FileTable {
  const char* table;
  // Builds a zero-valued record of the table's type; it is used only to name the table in the
  // error log.
  Json (*empty_record)();
};

template <typename R>
Json EmptyRecord() {
  return RecordJson(R{});
}

const FileTable kFileTables[] = {
    {"file_additions", EmptyRecord<FileAddition>},
    {"file_embeddings", EmptyRecord<FileEmbedding>},
    {"bgem3_embeddings", EmptyRecord<Bgem3Embedding>},
    {"video_keyframe_embedding_v3", EmptyRecord<VideoKeyframeEmbeddingV3>},
    {"video_subtitle_embedding_v3", EmptyRecord<VideoSubtitleEmbeddingV3>},
    {"video_keyframe_caption_embedding_v3", EmptyRecord<VideoKeyframeCaptionEmbeddingV3>},
    {"image_embedding_v3", EmptyRecord<ImageEmbeddingV3>},
    {"image_ocrs", EmptyRecord<ImageOcr>},
};

}  // namespace

Status InitFileManager(const Db& db) {
  if (Status s = AutoMigrate<FileMetadata>(db); !s.ok()) return s;
  if (Status s = AutoMigrate<FileSystemBtrfs>(db); !s.ok()) return s;
  if (Status s = AutoMigrate<FileEmbedding>(db); !s.ok()) return s;
  if (Status s = AutoMigrate<FileAddition>(db); !s.ok()) return s;
  // Must come before InitFileWorkQueue and any status upsert, because the queue's status trigger
  // and UpsertStatusRecord's ON CONFLICT (file_id) rely on the unique index it builds.
  if (Status s = EnsureOneStatusRecordPerFile(db); !s.ok()) return s;
  if (Status s = InitFileWorkQueue(db); !s.ok()) return s;
  FileEmbedding pending;
  pending.Status = kStatusPending;
  // Runs last, once the queue triggers exist, so the status trigger moves each reset file's queue
  // row to "pending". The extension lives in file_metadata, hence the subquery.
  return Update(db, pending,
                Where("\nid IN (\n  SELECT file_embeddings.id FROM file_embeddings\n"
                      "  LEFT JOIN file_metadata ON file_metadata.id = file_embeddings.file_id\n"
                      "  WHERE file_embeddings.status = ? AND file_metadata.ext IN (?)\n)",
                      kStatusNotSupported, VideoExtensions));
}

Status DeleteFileMetdata(const Db& db, const std::vector<uint64_t>& file_ids) {
  if (file_ids.empty()) return OkStatus();
  return db.Transaction([&](Tx& tx) -> Status {
    if (auto r = tx.Exec("DELETE FROM \"file_metadata\" WHERE id IN (?)", file_ids); !r.ok()) {
      return r.error();
    }
    // These deletes fire queue triggers for files whose queue rows are already gone. Their
    // refreshes find no catalogue row and change nothing.
    for (const FileTable& t : kFileTables) {
      auto r = tx.Exec(Sql("DELETE FROM " + QuoteIdentifier(t.table) + " WHERE file_id IN (?)"),
                       file_ids);
      if (!r.ok()) {
        logging::Error(logging::Backend(), "delete error", "t", t.empty_record().dump(), "err",
                       r.error());
        return r.error();
      }
    }
    return OkStatus();
  });
}

}  // namespace semsearch::store

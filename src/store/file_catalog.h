// The catalogue tables' schema step and the deletion of files with everything stored for them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "store/db.h"

namespace semsearch::store {

// Brings file_metadata, file_system_btrfs, file_embeddings and file_additions (in this order) to
// their declared shapes, makes the status record unique per file, brings up the scheduler's work
// queue and the progress counters (file_work_queue.h), then returns every "not_supported" video to "pending" (status and
// updated_at only). Runs at every start.
Status InitFileManager(const Db& db);

// Deletes the files with these ids from file_metadata and their rows from every table that refers
// to them, in one transaction: all or nothing. An empty list touches nothing.
Status DeleteFileMetdata(const Db& db, const std::vector<uint64_t>& file_ids);

}  // namespace semsearch::store

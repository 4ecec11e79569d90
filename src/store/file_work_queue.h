// The scheduler's work queue and the per-user progress counters, both kept by database triggers.
//
// file_work_queue holds one row per catalogued file (file_metadata) with what the scheduler's
// ladder and the progress figures need of it: owner, extension kinds, size, the status record's
// status and end time, whether an addition exists and whether the scanned-PDF mark is unset.
// Triggers on file_metadata, file_embeddings and file_additions keep it in the same transaction as
// every write to those tables, whatever code writes them. One partial index per ladder step makes
// each step's choice an index probe per file owner.
//
// file_progress_counts holds signed deltas of files and bytes per (uid, bucket), written by a
// trigger on the queue; a user's figures are the sums of that user's rows, which are folded
// together once there are more than a few hundred of them.
//
// A change on disk (a catalogue update of size or status-change time) sends a finished, failed or
// unsupported file back to "pending" (an image also loses its image rows) in the same
// transaction; a file being processed keeps its old size and time, so the next pass sees the
// change again.
//
//   Status s = InitFileWorkQueue(db);   // schema step: at start, after the catalogue tables
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "store/db.h"

namespace semsearch::store {

inline constexpr const char* kFileWorkQueueTable = "file_work_queue";
inline constexpr const char* kFileProgressCountsTable = "file_progress_counts";

// Merges duplicate status records (keeping the most advanced status: finish > failed and
// not_supported > processing > pending, then the latest end time) and makes
// idx_file_embeddings_file_id unique. Does nothing once the index is unique.
Status EnsureOneStatusRecordPerFile(const Db& db);

// Creates (or brings up to date) the queue, the counters, their indexes, functions and triggers,
// syncs the extension kinds, and fills both from the catalogue once per database (logged every
// 100000 files). Needs file_metadata, file_embeddings and file_additions.
Status InitFileWorkQueue(const Db& db);

// Sets a file's status record to `status` in one statement (INSERT ... ON CONFLICT on the unique
// file_id): a new record gets `begin_time` (0 when not given), end_time 0 and error NULL; an
// existing one gets status, updated_at and, when given, begin_time, keeping its error and end
// time. Returns the record's id.
Result<uint64_t> UpsertStatusRecord(const Querier& q, int64_t file_id, const std::string& status,
                                    std::optional<int64_t> begin_time);

// Bucket names of file_progress_counts for files without a status record (has_status false);
// with a record the bucket is its status.
inline constexpr const char* kProgressBucketNew = "new";    // supported extension
inline constexpr const char* kProgressBucketSkip = "skip";  // extension in none of the lists

}  // namespace semsearch::store

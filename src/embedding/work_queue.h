// The scheduler's choice of the next file, one ladder step at a time.
//
// Each step reads the work queue that database triggers keep beside the catalogue
// (store/file_work_queue.h): per file owner one probe of the step's partial index, so a step costs
// the same with a thousand files as with a million, also when it finds nothing. The file chosen
// is the one the step's join over file_metadata, user_configs, file_embeddings and file_additions
// would choose: same conditions (users who opted out skipped, the status or its absence, the
// extension list, the unset scanned-PDF mark), same order (id, or end time then id for retries).
//
//   for (const LadderStep& step : LadderSteps()) {
//     auto file = SelectLadderFile(db, step.rung, failedBefore);   // Result<optional<FileMetadata>>
//     ...
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "store/records.h"

namespace semsearch::embedding {

enum class LadderRung {
  kProcessing,          // 1: status "processing"
  kNewOfficeUnscanned,  // 2: no status, office extension, scanned-PDF mark unset
  kNewOffice,           // 3: no status, office extension
  kNewText,             // 4: no status, text extension
  kNewImage,            // 5: no status, image extension
  kNewVideo,            // 6: no status, video extension
  kPending,             // 7: status "pending"
  kNew,                 // 8: no status
  kFailed,              // 9: status "failed" with end_time before the cut-off, oldest first
};

struct LadderStep {
  LadderRung rung;
  bool skip_scan_pdf;  // the step's EmbeddingOption.SkipScanPDF
};

// Steps 1 to 8 in ladder order (step 9, failed files, needs its cut-off).
std::span<const LadderStep> LadderSteps();

// The step's file (the catalogue record), or nullopt when it finds nothing. `failedBefore` is
// step 9's cut-off (end_time < failedBefore); the other steps ignore it. Files in `excluded` are
// left out, so the step goes on to its next file (the set is small: files passed over for a while).
Result<std::optional<store::FileMetadata>> SelectLadderFile(const store::Querier& q,
                                                            LadderRung rung,
                                                            int64_t failedBefore = 0,
                                                            std::span<const uint64_t> excluded = {});

// The file a whole pass of the ladder takes: the first step (1 to 8, then 9) whose file has an
// additions row, with that file's first additions row. A step whose file has none yet finds
// nothing and the next step is tried, as when the steps are run one by one.
struct LadderPick {
  LadderRung rung;
  store::FileMetadata info;
  store::FileAddition addition;
};

// Creates (or replaces) the server-side function SelectLadderPick calls; at start, after the
// work queue and user settings tables.
Status InitLadderPick(const store::Querier& q);

// The whole ladder in one statement (steps after the one that finds a file are not run); nullopt
// when every step finds nothing. Same arguments as SelectLadderFile.
Result<std::optional<LadderPick>> SelectLadderPick(const store::Querier& q, int64_t failedBefore,
                                                   std::span<const uint64_t> excluded = {});

// The statement of a step and its arguments (step 9's cut-off and the excluded ids), for EXPLAIN
// in benchmarks.
const std::string& LadderStatement(LadderRung rung);
std::vector<store::Arg> LadderArguments(LadderRung rung, int64_t failedBefore,
                                        std::span<const uint64_t> excluded = {});

}  // namespace semsearch::embedding

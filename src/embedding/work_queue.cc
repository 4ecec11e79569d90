#include "embedding/work_queue.h"

#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/catalogue_store.h"
#include "store/column_types.h"
#include "store/schema.h"

namespace semsearch::embedding {
namespace {

constexpr const char* kPickFunction = "file_work_queue_ladder_pick";

// The queue rows a step may choose from; each text is the predicate of one partial index of
// file_work_queue, so the planner probes that index.
const char* StepPredicate(LadderRung rung) {
  switch (rung) {
    case LadderRung::kProcessing: return "q.status = 'processing'";
    case LadderRung::kNewOfficeUnscanned: return "q.status IS NULL AND q.is_office AND q.scan_unset";
    case LadderRung::kNewOffice: return "q.status IS NULL AND q.is_office";
    case LadderRung::kNewText: return "q.status IS NULL AND q.is_text";
    case LadderRung::kNewImage: return "q.status IS NULL AND q.is_image";
    case LadderRung::kNewVideo: return "q.status IS NULL AND q.is_video";
    case LadderRung::kPending: return "q.status = 'pending'";
    case LadderRung::kNew: return "q.status IS NULL";
    case LadderRung::kFailed: return "q.status = 'failed'";
  }
  return "false";
}

// The statement of a step, built from our own fixed fragments only. The owners of candidate
// files are walked through the step's index one owner at a time (a loose index scan); for each
// owner who has not opted out, the owner's first candidate; then the first of those. Files
// without an owner (uid NULL) match no settings row and so take part. The candidates (one per
// owner) are joined to their catalogue records by one primary-key probe each.
// `gap` and `excluded` name the cut-off and the array of passed-over ids: bound placeholders, or
// the parameters of the ladder function.
std::string StepStatement(LadderRung rung, const std::string& gap = "?",
                          const std::string& excluded = "?::bigint[]") {
  const std::string p = StepPredicate(rung);
  const bool failed = rung == LadderRung::kFailed;
  // Files passed over for a while are left out; the id array is bound, usually empty.
  const std::string extra = std::string(failed ? " AND q.end_time < " + gap : "") +
                            " AND q.file_id <> ALL(" + excluded + ")";
  const std::string order = failed ? "q.end_time, q.file_id" : "q.file_id";
  const std::string outer = failed ? "c.end_time, c.file_id" : "c.file_id";
  return "WITH RECURSIVE owners(uid) AS ("
         " (SELECT q.uid FROM file_work_queue q WHERE " + p +
         " AND q.uid IS NOT NULL ORDER BY q.uid LIMIT 1)"
         " UNION ALL"
         " SELECT (SELECT q.uid FROM file_work_queue q WHERE " + p +
         " AND q.uid > o.uid ORDER BY q.uid LIMIT 1) FROM owners o WHERE o.uid IS NOT NULL),"
         " candidates AS ("
         " SELECT c.file_id, c.end_time FROM owners o CROSS JOIN LATERAL ("
         "  SELECT q.file_id, q.end_time FROM file_work_queue q WHERE " + p +
         "  AND q.uid = o.uid" + extra + " ORDER BY " + order + " LIMIT 1) c"
         " WHERE o.uid IS NOT NULL AND (NOT EXISTS (SELECT 1 FROM user_configs u WHERE u.uid = o.uid)"
         "  OR EXISTS (SELECT 1 FROM user_configs u WHERE u.uid = o.uid"
         "   AND u.disable_rag IS NOT TRUE))"
         " UNION ALL"
         " (SELECT q.file_id, q.end_time FROM file_work_queue q WHERE " + p +
         "  AND q.uid IS NULL" + extra + " ORDER BY " + order + " LIMIT 1))" +
         catalog::FirstRecordOfCandidates("candidates", outer);
}

constexpr LadderStep kSteps[] = {
    {LadderRung::kProcessing, false},  {LadderRung::kNewOfficeUnscanned, true},
    {LadderRung::kNewOffice, false},   {LadderRung::kNewText, false},
    {LadderRung::kNewImage, false},    {LadderRung::kNewVideo, false},
    {LadderRung::kPending, false},     {LadderRung::kNew, false},
};

// Every rung in ladder order: the steps, then the failed files' step.
constexpr std::array<LadderRung, std::size(kSteps) + 1> LadderOrder() {
  std::array<LadderRung, std::size(kSteps) + 1> rungs{};
  for (size_t i = 0; i < std::size(kSteps); ++i) rungs[i] = kSteps[i].rung;
  rungs.back() = LadderRung::kFailed;
  return rungs;
}
constexpr auto kLadderOrder = LadderOrder();

// LadderStatement finds a rung's statement at the rung's value.
constexpr bool RungsInValueOrder() {
  for (size_t i = 0; i < kLadderOrder.size(); ++i) {
    if (static_cast<size_t>(kLadderOrder[i]) != i) return false;
  }
  return true;
}
static_assert(RungsInValueOrder(), "the ladder lists the rungs in the order of their values");

// The call of the ladder function with its two bound arguments (cut-off, passed-over ids).
const std::string kPickCall = std::string(kPickFunction) + "(?, ?::bigint[])";

// The whole ladder as a server-side function, so that its statements are planned once per
// connection rather than at every pass: each step in order; the first whose file has an
// additions row gives {step, file id}; NULL when none does. STABLE: every step reads the snapshot
// of the calling statement, as one statement would.
std::string PickFunction() {
  std::string body;
  for (LadderRung rung : kLadderOrder) {
    body += "  SELECT s.id INTO picked FROM (" + StepStatement(rung, "p_gap", "p_excluded") +
            ") s WHERE " + catalog::HasAdditionCondition("s.id") + ";\n"
            "  IF FOUND THEN RETURN ARRAY[" + std::to_string(static_cast<int>(rung)) +
            ", picked]; END IF;\n";
  }
  return "CREATE OR REPLACE FUNCTION " + std::string(kPickFunction) +
         "(p_gap bigint, p_excluded bigint[]) RETURNS bigint[] LANGUAGE plpgsql STABLE AS $fn$\n"
         "DECLARE\n  picked bigint;\nBEGIN\n" + body + "  RETURN NULL;\nEND\n$fn$";
}

}  // namespace

std::span<const LadderStep> LadderSteps() { return kSteps; }

const std::string& LadderStatement(LadderRung rung) {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> all;
    for (LadderRung r : kLadderOrder) all.push_back(StepStatement(r));
    return all;
  }();
  return statements[static_cast<size_t>(rung)];
}

std::vector<store::Arg> LadderArguments(LadderRung rung, int64_t failedBefore,
                                        std::span<const uint64_t> excluded) {
  std::vector<int64_t> ids;
  ids.reserve(excluded.size());
  for (uint64_t id : excluded) ids.push_back(static_cast<int64_t>(id));
  const store::Arg skipped{store::Int64Array(std::move(ids))};
  if (rung == LadderRung::kFailed) return {failedBefore, skipped, failedBefore, skipped};
  return {skipped, skipped};
}

Result<std::optional<store::FileMetadata>> SelectLadderFile(const store::Querier& q,
                                                            LadderRung rung,
                                                            int64_t failedBefore,
                                                            std::span<const uint64_t> excluded) {
  const std::vector<store::Arg> args = LadderArguments(rung, failedBefore, excluded);
  auto rows = q.QueryArgs(store::Sql(LadderStatement(rung)), args);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<store::FileMetadata>();
  store::FileMetadata info;
  if (Status s = store::ReadRecord(*rows, 0, &info); !s.ok()) return s.error();
  return std::optional<store::FileMetadata>(std::move(info));
}

Status InitLadderPick(const store::Querier& q) {
  auto r = q.Exec(store::Sql(PickFunction()));
  if (!r.ok()) return r.error();
  return OkStatus();
}

Result<std::optional<LadderPick>> SelectLadderPick(const store::Querier& q, int64_t failedBefore,
                                                   std::span<const uint64_t> excluded) {
  static const std::string statement = catalog::PickedFileStatement(kPickCall);
  std::vector<int64_t> ids;
  ids.reserve(excluded.size());
  for (uint64_t id : excluded) ids.push_back(static_cast<int64_t>(id));
  auto rows = q.Query(store::Sql(statement), failedBefore, store::Int64Array(std::move(ids)));
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<LadderPick>();
  auto step = rows->Get<int64_t>(0, 0);
  if (!step.ok()) return step.error();
  if (*step < 0 || *step > static_cast<int64_t>(LadderRung::kFailed)) {
    return Error("unknown ladder step " + std::to_string(*step));
  }
  LadderPick pick{static_cast<LadderRung>(*step), {}, {}};
  if (Status s = catalog::ReadPickedFile(*rows, 0, &pick.info, &pick.addition); !s.ok()) {
    return s.error();
  }
  return std::optional<LadderPick>(std::move(pick));
}

}  // namespace semsearch::embedding

// The catalogue writer: one batch of listed files (or one uploaded file) compared with what is
// stored, then written in one transaction under the user's lock.
#include "catalog/catalogue_writer.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "catalog/catalogue_store.h"
#include "catalog/file_manager.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace semsearch::catalog {
namespace {

bool IsTextMime(const std::string& mime) { return mime.size() > 4 && mime.starts_with("text/"); }

}  // namespace

AdditionPlan FileManager::PlanAddition(const BasePathFs& bfs, const AdditionRequest& req) const {
  AdditionPlan plan;
  plan.file_id = req.file_id;
  plan.only_check_exist = req.only_check_exist;
  // Only a ".pdf" can be a scanned PDF; for any other file the check answers false without work.
  // (The listed paths were already taken through the view by their stat.)
  if (Lower(Extension(req.path)) == ".pdf") {
    auto scanned = inspector_.IsScannedPDFUnder(bfs, req.path);
    if (!scanned.ok()) {
      logging::Error(logging::Rag(), "check scanned pdf error", "path", req.path, "err",
                     scanned.error());
    }
    plan.scanned = scanned.ok() && *scanned;
  }
  plan.text = IsTextMime(req.mime);
  if (plan.text) {
    plan.encoding = inspector_.DetectEncodingUnder(bfs, req.path);
    if (plan.encoding.empty()) plan.encoding = "None";
  }
  return plan;
}

Status FileManager::WriteAdditions(store::Tx& tx, std::vector<AdditionPlan>& plans) const {
  if (plans.empty()) return OkStatus();
  std::vector<int64_t> ids;
  ids.reserve(plans.size());
  for (const auto& p : plans) ids.push_back(p.file_id);
  // What is stored now, under the lock: another writer may have added or changed rows since the
  // pass read the catalogue.
  auto read = ReadAdditions(tx, ids);
  if (!read.ok()) return read.error();
  const std::unordered_map<int64_t, AdditionRow>& stored = *read;

  const int64_t now = tx.clock().NowUnix();
  struct Pending {
    size_t plan;
    AdditionValues row;
  };
  std::vector<Pending> inserts, updates;
  std::unordered_set<int64_t> seen;
  for (size_t i = 0; i < plans.size(); ++i) {
    AdditionPlan& p = plans[i];
    if (!seen.insert(p.file_id).second) continue;  // one addition per file, even if asked twice
    auto it = stored.find(p.file_id);
    if (it != stored.end() && p.only_check_exist) continue;
    AdditionRow row = it != stored.end() ? it->second : AdditionRow{};
    bool changed = false;
    const bool stored_scanned = row.scan_pdf.valid && row.scan_pdf.value;
    if (p.scanned != stored_scanned) {
      row.scan_pdf = store::NullBool::Of(p.scanned);
      changed = true;
    }
    if (p.text && p.encoding != row.text_encode) {
      row.text_encode = p.encoding;
      changed = true;
    }
    if (row.id == 0) {
      inserts.push_back({i, AdditionValues{p.file_id, row.scan_pdf, row.text_encode}});
    } else if (changed) {
      updates.push_back({i, AdditionValues{row.id, row.scan_pdf, row.text_encode}});
    }
  }

  // All rows in one statement; when that fails, row by row so that only the failing ones are lost.
  auto apply = [&](const std::vector<Pending>& pending, auto write) -> Status {
    std::vector<size_t> all;
    for (size_t k = 0; k < pending.size(); ++k) all.push_back(k);
    return WriteAllOrEach<size_t>(
        tx, all,
        [&](const std::vector<size_t>& list) {
          std::vector<const AdditionValues*> rows;
          for (size_t k : list) rows.push_back(&pending[k].row);
          return write(tx, now, rows);
        },
        [&](size_t k, const Error& e) { plans[pending[k].plan].error = e.message(); });
  };
  if (Status s = apply(inserts, InsertAdditionRows); !s.ok()) return s;
  return apply(updates, UpdateAdditionRows);
}

Result<size_t> FileManager::StoreBatch(const BasePathFs& bfs, const std::string& uid,
                                       bool onlyMetadata, std::vector<Entry>& batch,
                                       Catalogue& cat, std::vector<std::string>* errors,
                                       bool* wrote) {
  enum class Kind { kNew, kChanged, kUnchanged };
  struct Plan {
    Kind kind = Kind::kUnchanged;
    std::string mime;          // the MIME type to write (empty: keep the stored one)
    bool addition = false;     // the addition step runs
    bool only_check = false;
    std::string handed_mime;   // the MIME type handed to the addition step
    int64_t id = 0;
    std::string error;         // the file failed
    bool skip = false;         // another writer stored it meanwhile
  };
  std::vector<Plan> plans(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    Entry& e = batch[i];
    Plan& p = plans[i];
    bool has_addition = false;
    const std::optional<CatalogRow> stored = cat.Find(e.path, &has_addition);
    if (!stored) {
      p.kind = Kind::kNew;
    } else {
      p.id = stored->id;
    }
    if (onlyMetadata) continue;
    const CatalogRow* o = stored ? &*stored : nullptr;
    if (e.need_mime) {
      if (!e.mime->ok()) {
        // A new file is recorded before its type is read; its failure comes after.
        p.error = e.mime->error().message();
        continue;
      }
      p.mime = e.mime->value();
      logging::Debug(logging::Rag(), "mime is empty, update mime", "fp", e.path);
    }
    if (o == nullptr) {
      p.addition = true;
      p.handed_mime = p.mime;
      continue;
    }
    if (!o->mime.empty() && o->size == e.size && o->modify_time == e.modify_time) {
      logging::Debug(logging::Rag(), "only check exist, check store file addition", "fp", e.path);
      p.kind = Kind::kUnchanged;
      p.only_check = true;
      p.handed_mime = o->mime;
      p.addition = !has_addition;
    } else {
      logging::Debug(logging::Rag(), "file update, update store file addition", "fp", e.path);
      p.kind = Kind::kChanged;
      p.addition = true;
      p.handed_mime = o->mime;
    }
  }

  // The costly checks run before the transaction, so the user's lock is held only for writes.
  std::vector<AdditionPlan> additions;
  for (size_t i = 0; i < batch.size(); ++i) {
    Plan& p = plans[i];
    if (!p.addition || !p.error.empty()) continue;
    AdditionPlan plan = PlanAddition(bfs, AdditionRequest{p.id, p.handed_mime, batch[i].path, p.only_check});
    plan.owner = i;
    additions.push_back(std::move(plan));
  }

  bool writes = !additions.empty();
  for (size_t i = 0; i < batch.size() && !writes; ++i) {
    writes = plans[i].kind != Kind::kUnchanged;
  }
  size_t failed = 0;
  if (wrote != nullptr) *wrote = writes;
  if (writes) {
    auto tx = db_.Begin();
    if (!tx.ok()) return tx.error();
    if (Status s = LockUserCatalogue(*tx, uid); !s.ok()) return s.error();
    const int64_t now = tx->clock().NowUnix();
    // Name and extension are worked out only for the records written.
    auto values_of = [&](size_t i) {
      const Entry& e = batch[i];
      return FileRowValues{plans[i].id,
                           e.path,
                           e.name.empty() ? BaseName(e.path) : e.name,
                           plans[i].mime,
                           e.name.empty() ? Lower(Extension(e.path)) : e.ext,
                           e.size,
                           e.modify_time};
    };

    // New files: look again under the lock; a file another writer recorded meanwhile is theirs.
    // With the catalogue's id mark that is one read of the records written since; otherwise a
    // lookup of the paths, where a path the database refuses fails alone.
    std::vector<size_t> to_recheck;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (plans[i].kind == Kind::kNew) to_recheck.push_back(i);
    }
    if (cat.known_through_id && !to_recheck.empty()) {
      if (Status s = AddRecordsAfter(*tx, uid, cat); !s.ok()) return s.error();
    }
    Status rechecked = cat.known_through_id ? OkStatus() : WriteAllOrEach<size_t>(
        *tx, to_recheck,
        [&](const std::vector<size_t>& list) {
          std::vector<std::string> paths;
          for (size_t i : list) paths.push_back(batch[i].path);
          return AddStoredRecords(*tx, uid, paths, cat);
        },
        [&](size_t i, const Error& e) {
          plans[i].error = e.message();
          plans[i].skip = true;
        });
    if (!rechecked.ok()) return rechecked.error();
    for (size_t i : to_recheck) {
      if (cat.Contains(batch[i].path)) plans[i].skip = true;
    }

    // Inserts of new records, with their ids back.
    std::vector<size_t> to_insert;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (plans[i].kind == Kind::kNew && !plans[i].skip) to_insert.push_back(i);
    }
    Status inserted = WriteAllOrEach<size_t>(
        *tx, to_insert,
        [&](const std::vector<size_t>& list) -> Status {
          std::vector<FileRowValues> values;
          for (size_t i : list) values.push_back(values_of(i));
          std::vector<const FileRowValues*> rows;
          for (const auto& v : values) rows.push_back(&v);
          auto ids = InsertFileRows(*tx, now, uid, rows);
          if (!ids.ok()) return ids.error();
          for (size_t i : list) {
            auto it = ids->find(batch[i].path);
            if (it != ids->end()) plans[i].id = it->second;
          }
          return OkStatus();
        },
        [&](size_t i, const Error& e) {
          plans[i].error = e.message();
          plans[i].addition = false;
        });
    if (!inserted.ok()) return inserted.error();
    for (size_t i : to_insert) {
      if (plans[i].id != 0) {
        cat.Add(batch[i].path,
                CatalogRow{plans[i].id, batch[i].size, batch[i].modify_time, plans[i].mime});
        // The user's records between the mark and these were read above, under the same lock.
        if (cat.known_through_id) {
          cat.known_through_id = std::max(*cat.known_through_id, plans[i].id);
        }
      }
    }

    // Updates of changed records.
    std::vector<size_t> to_update;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (plans[i].kind == Kind::kChanged && plans[i].error.empty()) to_update.push_back(i);
    }
    Status updated = WriteAllOrEach<size_t>(
        *tx, to_update,
        [&](const std::vector<size_t>& list) {
          std::vector<FileRowValues> values;
          for (size_t i : list) values.push_back(values_of(i));
          std::vector<const FileRowValues*> rows;
          for (const auto& v : values) rows.push_back(&v);
          return UpdateFileRows(*tx, now, rows);
        },
        [&](size_t i, const Error& e) { plans[i].error = e.message(); });
    if (!updated.ok()) return updated.error();

    // Additions of the files whose records are written.
    std::vector<AdditionPlan> ready;
    for (auto& a : additions) {
      const Plan& p = plans[a.owner];
      if (!p.error.empty() || p.skip || p.id == 0) continue;
      a.file_id = p.id;
      ready.push_back(a);
    }
    if (Status s = WriteAdditions(*tx, ready); !s.ok()) return s.error();
    for (const auto& a : ready) {
      if (!a.error.empty()) {
        plans[a.owner].error = a.error;
      } else {
        cat.MarkAddition(batch[a.owner].path);  // known to exist from now on
      }
    }
    if (Status s = tx->Commit(); !s.ok()) return s.error();
  }

  if (errors != nullptr) {
    errors->clear();
    for (const Plan& p : plans) errors->push_back(p.error);
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (plans[i].error.empty()) continue;
    ++failed;
    logging::Warn(logging::Rag(), "store file metadata error", "uid", uid, "file", batch[i].path,
                  "error", plans[i].error);
  }
  return batch.size() - failed;
}


}  // namespace semsearch::catalog

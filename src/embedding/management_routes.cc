/*
 * Serves the embedding pipeline's management routes. Each handler reads the user id from the
 * request context, calls the catalogue or status-record store or runs a direct query, and answers
 * with JSON or plain text. Register binds the handlers to a route group, and those handlers
 * capture this. HandleProgress limits how often the progress source is refreshed through per-user
 * throttles, which are created lazily under throttles_mu_ and kept in throttles_. Its reply always
 * comes from ProgressJson. Request binding and row-to-JSON conversion are file-local helpers in
 * the anonymous namespace.
 */
#include "embedding/management_routes.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalogue_store.h"
#include "core/log.h"
#include "http/errors.h"
#include "http/middleware.h"
#include "store/file_work_queue.h"
#include "store/paginator.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "vindex/embedding_schema.h"

namespace semsearch::embedding {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Reads the user id stored in the context under kUidKey. Every handler scopes its queries and its
// progress figures by this value.
std::string Uid(const http::Context& c) { return c.GetString(http::kUidKey); }

// Accepts only a whole string of decimal digits with an optional leading '-'. from_chars rejects a
// '+' and leading spaces. Trailing text leaves p short of the end, so "12a" stops at 'a'. Values
// outside int64 set ec. Each of these gives nullopt.
std::optional<int64_t> ParseInt64(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Names a JSON value's type for error texts. Anything that is not a string, bool, array or object
// is called "number"; the callers below never pass null.
const char* JsonTypeName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "number";
}

// Compares byte by byte, ignoring case. The cast to unsigned char keeps bytes above 0x7F out of
// tolower's negative range. Strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The body of POST /reembed: {"file_id": <non-zero integer>}.
Result<int64_t> BindReembedRequest(const std::string& body) {
  // An empty or whitespace-only body is reported as "EOF" before any parsing happens.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Error("EOF");
  // With exceptions off, malformed JSON becomes a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("invalid JSON in request body");
  // A top-level null passes this check, reads no field and ends as the 'required' error below. A
  // string, bool, number or array is refused here.
  if (!j.is_object() && !j.is_null()) {
    return Error(std::string("json: cannot unmarshal ") + JsonTypeName(j) +
                 " into Go value of type embedding.ReembedRequest");
  }
  int64_t file_id = 0;
  if (j.is_object()) {
    const nlohmann::json* value = nullptr;
    // An exact "file_id" key wins, and only without one does the loop look for a case-insensitive
    // match. The loop has no break, so the last match in the object's sorted key order wins. For
    // {"FILE_ID":3,"File_Id":4}, "File_Id" sorts last, so the id is 4.
    if (auto it = j.find("file_id"); it != j.end()) {
      value = &*it;
    } else {
      for (auto it2 = j.begin(); it2 != j.end(); ++it2) {
        if (EqualFold(it2.key(), "file_id")) value = &it2.value();
      }
    }
    // A null value counts as a missing key and ends as the 'required' error. Negative integers
    // pass; only zero is refused below.
    if (value != nullptr && !value->is_null()) {
      // An unsigned number past the int64 range is refused, not wrapped to a negative id.
      if (value->is_number_integer() &&
          !(value->is_number_unsigned() &&
            value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        file_id = value->get<int64_t>();
      } else {
        // A number is quoted with its own text, such as 1.5 or 9223372036854775808. Other types
        // are named only.
        std::string what = value->is_number() ? "number " + value->dump() : JsonTypeName(*value);
        return Error("json: cannot unmarshal " + what +
                     " into Go struct field ReembedRequest.file_id of type int64");
      }
    }
  }
  // Zero covers a missing key, a null value, an explicit 0 and a top-level null body.
  if (file_id == 0) {
    return Error(
        "Key: 'ReembedRequest.FileID' Error:Field validation for 'FileID' failed on the "
        "'required' tag");
  }
  return file_id;
}

// Columns of the catalogue and status records that hold integers; every other column is text.
bool IsIntegerColumn(std::string_view name) {
  // The transparent comparator lets count take the string_view without building a std::string.
  static const std::set<std::string, std::less<>> kColumns{
      "id",   "created_at",  "updated_at", "deleted_at", "size",
      "modify_time", "file_id", "begin_time", "end_time"};
  return kColumns.count(name) != 0;
}

// One row as an object keyed by column name (keys sorted); a later column of the same name wins.
nlohmann::json RowObject(const store::Rows& rows, int row) {
  // nlohmann::json keeps object keys sorted, so the reply lists columns alphabetically whatever
  // their order in the query.
  nlohmann::json obj = nlohmann::json::object();
  for (int col = 0; col < rows.columns(); ++col) {
    std::string name(rows.ColumnName(col));
    if (rows.IsNull(row, col)) {
      obj[name] = nullptr;
    } else if (IsIntegerColumn(name)) {
      // If an integer column's text does not parse as int64, the column falls back to its text
      // instead of failing the row.
      auto v = rows.Get<int64_t>(row, col);
      obj[name] = v.ok() ? nlohmann::json(*v) : nlohmann::json(std::string(rows.Text(row, col)));
    } else {
      obj[name] = std::string(rows.Text(row, col));
    }
  }
  return obj;
}

}  // namespace

void RebuildAllIndexes(vindex::PgIndexManager& pgm) {
  pgm.RebuildIndex(vindex::kBgem3Index);
  vindex::RebuildVideoRagIndex(pgm);
  pgm.RebuildIndex(vindex::kImageIndex);
}

// progress is held by reference and options_.clock as a pointer, so both must outlive this object.
// rebuild_diskann may be empty, in which case the rebuild route only replies.
ManagementRoutes::ManagementRoutes(store::Db db, ProgressSource& progress,
                                   std::function<void()> rebuild_diskann,
                                   ManagementRoutesOptions options)
    : db_(std::move(db)),
      progress_(progress),
      rebuild_diskann_(std::move(rebuild_diskann)),
      options_(options) {}

void ManagementRoutes::Register(http::RouteGroup& g, http::HandlerFunc search) {
  // The progress route is the only one that skips the request-log middleware.
  g.GET("/progress",
        {http::SkipRequestLogMiddleware, [this](http::Context& c) { HandleProgress(c); }});
  g.GET("/processed", {[this](http::Context& c) { HandleProcessed(c); }});
  g.POST("/reembed", {[this](http::Context& c) { HandleReembed(c); }});
  g.GET("/failed.json", {[this](http::Context& c) { HandleFailedJson(c); }});
  g.POST("/retry-failed", {[this](http::Context& c) { HandleRetryFailed(c); }});
  // Without a search handler, no /search route is registered at all.
  if (search) g.GET("/search", {std::move(search)});
  g.GET("/image/ocr/text/:fileId", {[this](http::Context& c) { HandleImageOcrText(c); }});
  g.GET("/video/caption/:fileId/:second", {[this](http::Context& c) { HandleVideoCaption(c); }});
  g.POST("/rebuild-diskann", {[this](http::Context& c) { HandleRebuildDiskann(c); }});
}

// The map slot is created on first use under the lock. The returned reference stays valid after
// unlocking, because map nodes never move and the unique_ptr is never reset. The refresh callback
// captures uid by value, so it does not depend on the caller's string.
Throttle& ManagementRoutes::ThrottleFor(const std::string& uid) {
  std::lock_guard<std::mutex> lock(throttles_mu_);
  auto& slot = throttles_[uid];
  if (!slot) {
    slot = std::make_unique<Throttle>(options_.progress_interval,
                                      [this, uid] { progress_.RefreshProgress(uid); },
                                      *options_.clock);
  }
  return *slot;
}

void ManagementRoutes::HandleProgress(http::Context& c) {
  const std::string uid = Uid(c);
  // Call may refresh at once or wait until the interval ends. Either way, the reply below reads
  // whatever record ProgressJson holds now, so within a window the figures can lag behind the
  // catalogue.
  ThrottleFor(uid).Call();
  auto json = progress_.ProgressJson(uid);
  // A source that has stored no record yet yields 400 instead of empty figures.
  if (!json) {
    http::Err400(c, Error("progress not ready."));
    return;
  }
  c.JSON(200, *json);
}

void ManagementRoutes::HandleProcessed(http::Context& c) {
  const std::string uid = Uid(c);
  const store::PageRequest req = store::PageRequest::FromQuery(
      [&c](std::string_view key) { return c.Query(key); });
  auto page = catalog::ProcessedFilesPage(db_, uid, req);
  store::Json items = store::Json::array();
  // Only invalid-argument errors reach the client, as a 400 carrying their message, such as
  // {"err":"unknown column: nope"}.
  if (!page.ok() && page.error().kind() == ErrorKind::kInvalidArgument) {
    // A sort or filter the listing cannot apply (an unknown column, a malformed filter).
    http::Err400(c, page.error());
    return;
  }
  if (!page.ok()) {
    // Database failures show as an empty listing.
    store::Page empty;
    empty.page = req.page;
    empty.size = req.size;
    // Without a known total, page 0 is reported as both first and last, and any other page as
    // neither.
    empty.last = empty.page == 0;
    empty.first = empty.page == 0;
    c.JSON(200, empty.Envelope(std::move(items)));
    return;
  }
  // The width of the file metadata schema is passed to ReadFrom with each row index. A row that
  // fails to read is left out of items, while the envelope figures still come from the page.
  const int metadata_columns = static_cast<int>(store::FileMetadata::Schema().fields.size());
  for (int i = 0; i < page->rows.size(); ++i) {
    store::ViewFileMetadataAndFileEmbeddings view;
    if (view.ReadFrom(page->rows, i, 0, metadata_columns).ok()) items.push_back(view.ToJson());
  }
  c.JSON(200, page->Envelope(std::move(items)));
}

void ManagementRoutes::HandleReembed(http::Context& c) {
  auto file_id = BindReembedRequest(c.Body());
  if (!file_id.ok()) {
    http::Err400(c, file_id.error());
    return;
  }
  const std::string uid = Uid(c);
  // The file must belong to this uid. Another user's file gets the same 400 as a missing one
  // ("record not found" in the tests).
  if (Status owned = catalog::CheckUserFile(db_, uid, *file_id); !owned.ok()) {
    http::Err400(c, owned.error());
    return;
  }
  // The begin time goes back to 0: a pass already running for this file then no longer holds a
  // current claim, its final write gives way, and the file is processed again afterwards.
  auto saved = store::UpsertStatusRecord(db_, *file_id, store::kStatusProcessing, int64_t{0});
  // A failed upsert is also answered with 400.
  if (!saved.ok()) {
    http::Err400(c, saved.error());
    return;
  }
  OrderedJson reply;
  reply["status"] = "success";
  reply["message"] = "File marked for re-embedding";
  c.JSON(200, reply);
}

void ManagementRoutes::HandleFailedJson(http::Context& c) {
  auto rows = catalog::FailedFiles(db_, Uid(c));
  if (!rows.ok()) {
    http::Err400(c, rows.error());
    return;
  }
  // This is an array and never null, so a user with no failed files gets [].
  nlohmann::json out = nlohmann::json::array();
  for (int i = 0; i < rows->size(); ++i) out.push_back(RowObject(*rows, i));
  c.JSON(200, out);
}

void ManagementRoutes::HandleRetryFailed(http::Context& c) {
  const std::string uid = Uid(c);
  // affected counts the status records the store changed; 0 still counts as success.
  auto affected = catalog::RetryFailedFiles(db_, uid);
  if (!affected.ok()) {
    logging::Error(logging::Embedding(), "failed to retry failed files", "uid", uid, "error",
                   affected.error());
    http::Err400(c, affected.error());
    return;
  }
  logging::Info(logging::Embedding(), "retrying failed files", "uid", uid, "affected_rows",
                *affected);
  OrderedJson reply;
  reply["status"] = "success";
  reply["message"] = "Failed files marked for retry";
  reply["affected_files"] = *affected;
  c.JSON(200, reply);
}

void ManagementRoutes::HandleImageOcrText(http::Context& c) {
  std::string body;
  // A fileId that is not an integer skips the query. Like a query error, it yields an empty 200
  // body instead of an error.
  if (auto file_id = ParseInt64(c.Param("fileId")); file_id) {
    auto rows = db_.Query("SELECT text FROM image_ocrs WHERE uid = ? AND file_id = ? ORDER BY id",
                          Uid(c), *file_id);
    if (rows.ok()) {
      for (int i = 0; i < rows->size(); ++i) {
        // Rows are joined with single newlines and no trailing one. Rows "first line" and "second"
        // give "first line\nsecond", and an empty text still takes its own line.
        if (i > 0) body += '\n';
        body += rows->Text(i, 0);
      }
    }
  }
  c.String(200, std::move(body), "text/plain; charset=utf-8");
}

void ManagementRoutes::HandleVideoCaption(http::Context& c) {
  // Both path parameters stay raw strings. second is compared as text, so "12.50" does not match a
  // stored "12.5". A non-numeric fileId fails in the database and is answered with 400.
  const std::string second = c.Param("second");
  auto row = db_.QueryFirst(
      "SELECT text, second FROM video_keyframe_caption_embedding_v3 "
      "WHERE uid = ? AND file_id = ? AND second = ? ORDER BY id LIMIT 1",
      Uid(c), c.Param("fileId"), second);
  // OrderedJson keeps text before second in the serialized reply.
  OrderedJson reply;
  if (row.ok()) {
    reply["text"] = std::string(row->Text(0, 0));
    reply["second"] = std::string(row->Text(0, 1));
  } else if (row.error().kind() == ErrorKind::kRecordNotFound) {
    reply["text"] = "";
    reply["second"] = second;
  } else {
    http::Err400(c, row.error());
    return;
  }
  c.JSON(200, reply);
}

void ManagementRoutes::HandleRebuildDiskann(http::Context& c) {
  // The reply neither waits on nor inspects the callback's outcome, and it reports success even
  // when no callback was given.
  if (rebuild_diskann_) rebuild_diskann_();
  OrderedJson reply;
  reply["status"] = "success";
  reply["message"] = "trigger rebuilt success!";
  c.JSON(200, reply);
}

}  // namespace semsearch::embedding

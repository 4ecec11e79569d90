// POST /file/upload: the multipart file "file" is streamed to the caller's home directory under a
// fresh UUID name and catalogued at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>

#include "catalog/catalogue_store.h"
#include "catalog/catalogue_writer.h"
#include "catalog/file_manager.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "http/errors.h"
#include "http/middleware.h"

namespace semsearch::catalog {
namespace {

// Only the first part with this field name and a non-empty filename is saved; every other part,
// plain form fields included, is read and dropped.
constexpr const char* kFormFile = "file";

// A random UUID in lower-case text: uuid_unparse_lower writes 36 characters plus a terminating
// NUL, hence the 37-byte buffer and the explicit length of 36.
std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

// write may take fewer bytes than asked, so the loop advances by what was written until nothing is
// left. EINTR retries, and any other failure returns false with errno still set for the caller's
// message.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string UploadFileName(std::string_view client_name) {
  // Only the client's base name counts; whatever it says about directories is dropped.
  size_t sep = client_name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? client_name : client_name.substr(sep + 1);
  // Only the last dot counts, and the extension keeps its case: "C:\docs\report.tar.gz" gives
  // "<uuid>.gz", "README" gives the bare UUID, and ".profile" (dot at 0) keeps ".profile" whole.
  size_t dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  return NewUuid() + std::string(ext);
}

void FileManager::Register(http::RouteGroup& group) {
  group.POST("/upload", {[this](http::Context& c) { HandleFileUpload(c); }});
}

void FileManager::HandleFileUpload(http::Context& c) {
  const std::string uid = c.GetString(http::kUidKey);
  const std::string home = c.GetString(http::kUserHomeKey);
  if (!c.request().is_multipart_form_data()) {
    http::Err400Text(c, Error("request Content-Type isn't multipart/form-data"));
    return;
  }
  // A request with no body reader is answered as if the file field were missing.
  const httplib::ContentReader* reader = c.content_reader();
  if (reader == nullptr) {
    http::Err400Text(c, Error("http: no such file"));
    return;
  }

  // The upload is written to a hidden name (the scanner skips hidden files) and renamed when it
  // is complete, so nothing ever catalogues a half-written file.
  bool found = false;
  // Reset on every part header, so the data callback writes only the body of the one chosen part.
  bool in_file = false;
  std::string name, partial;
  UniqueFd out;
  std::optional<Error> save_error;
  // The reader calls the first lambda for each part header and the second for each body chunk.
  // Either one returning false stops reading and makes read_ok false.
  bool read_ok = (*reader)(
      [&](const httplib::MultipartFormData& part) {
        in_file = false;
        if (found || part.name != kFormFile || part.filename.empty()) return true;
        found = true;
        in_file = true;
        name = UploadFileName(part.filename);
        partial = JoinPath(home, "." + name + ".upload");
        // O_EXCL makes the open fail instead of reusing an existing file of that name; the 0666
        // mode is further reduced by the umask.
        out.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!out.valid()) {
          save_error = Error("open " + partial + ": " + ErrnoText(errno));
          // Cleared so that the cleanup below never unlinks a file this request did not create,
          // for example when the open failed with EEXIST.
          partial.clear();
          return false;
        }
        return true;
      },
      [&](const char* data, size_t size) {
        if (!in_file) return true;
        if (!WriteAll(out.get(), data, size)) {
          save_error = Error("write " + partial + ": " + ErrnoText(errno));
          return false;
        }
        return true;
      });
  // release() hands the descriptor to close so UniqueFd does not close it again. A close failure
  // is recorded only when no earlier error exists, so the first failure is the one reported.
  if (out.valid() && ::close(out.release()) != 0 && !save_error) {
    save_error = Error("close " + partial + ": " + ErrnoText(errno));
  }
  if (!read_ok || save_error) {
    if (!partial.empty()) ::unlink(partial.c_str());
    // A reader failure with no save error of its own is reported as a truncated form.
    http::Err400Text(c, save_error.value_or(Error("multipart: NextPart: unexpected end of form")));
    return;
  }
  // Nothing was created on disk in this case, so there is nothing to unlink.
  if (!found) {
    http::Err400Text(c, Error("http: no such file"));
    return;
  }
  const std::string target = JoinPath(home, name);
  // Both names lie in the same directory, so the finished file appears under its final name in one
  // step.
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    Error err("rename " + partial + " " + target + ": " + ErrnoText(errno));
    ::unlink(partial.c_str());
    http::Err400Text(c, err);
    return;
  }

  // The view is rooted at the home directory with no white list; NewBasePathFs fails only when
  // home is not absolute.
  auto bfs = BasePathFs::NewBasePathFs(home, {});
  if (!bfs.ok()) {
    logging::Error(logging::Rag(), "base path fs error", "err", bfs.error());
    http::Err400Text(c, bfs.error());
    return;
  }
  // onlyMetadata is false here, so a new file also gets its MIME type detected.
  if (Status s = StoreFileMetadata(*bfs, uid, name, false); !s.ok()) {
    http::Err400Text(c, s.error());
    return;
  }
  // Success carries no body, only the status.
  c.Status(200);
}

// Recording one uploaded file: the catalogue writer's batch path, with a batch of one.

Status FileManager::StoreFileMetadata(const BasePathFs& bfs, const std::string& uid,
                                      const std::string& path, bool onlyMetadata) {
  // Stat resolves the name inside the view; a missing file or a name that leads out of it ends the
  // call with that error.
  auto st = bfs.Stat(path);
  if (!st.ok()) return st.error();
  Entry e;
  e.path = path;
  e.name = BaseName(path);
  e.ext = Lower(Extension(path));
  e.size = static_cast<int64_t>(st->st_size);
  e.modify_time = GetFileModifyTimeUnix(*st);

  // The file's stored record, as a pass would have read it; the writer looks again under the
  // user's lock.
  Catalogue cat;
  // The result is an optional row: an error aborts, and an empty optional means the file has no
  // record yet.
  auto stored = FindFileRow(db_, uid, path);
  if (!stored.ok()) return stored.error();
  if (stored->has_value()) {
    auto has_addition = HasAddition(db_, (*stored)->id);
    if (!has_addition.ok()) return has_addition.error();
    // An existing record goes in with its addition flag, so the writer sees the same state a full
    // pass would have seen.
    cat.Add(path, **stored, *has_addition);
  }
  if (!onlyMetadata) {
    // Detection runs only for a file with no record or a record without a MIME type, e.g. a
    // re-upload of an already typed file skips it.
    e.need_mime = !stored->has_value() || (*stored)->mime.empty();
    if (e.need_mime) e.mime = GetFileMimeFS(bfs, path);
  }

  std::vector<Entry> batch;
  batch.push_back(std::move(e));
  std::vector<std::string> errors;
  auto written = StoreBatch(bfs, uid, onlyMetadata, batch, cat, &errors);
  if (!written.ok()) return written.error();
  // StoreBatch reports per-entry failures in `errors` while the batch call itself succeeds; an
  // empty string there means the single entry went through.
  if (!errors.empty() && !errors[0].empty()) return Error(errors[0]);
  return OkStatus();
}

Status FileManager::StoreFileAddition(const BasePathFs& bfs, const std::string& uid,
                                      int64_t fileId, const std::string& mime,
                                      const std::string& path, bool onlyCheckExist) {
  auto existing = HasAddition(db_, fileId);
  if (!existing.ok()) return existing.error();
  // With onlyCheckExist set, an existing addition means there is nothing to do.
  if (*existing && onlyCheckExist) return OkStatus();
  // The plan is built before the transaction, so whatever PlanAddition does with the file happens
  // without the user's catalogue lock held.
  AdditionPlan plan = PlanAddition(bfs, AdditionRequest{fileId, mime, path, onlyCheckExist});
  std::vector<AdditionPlan> plans = {plan};
  return db_.Transaction([&](store::Tx& tx) -> Status {
    // The catalogue lock is taken before any write. The plan's own error is returned only after
    // WriteAdditions has run.
    if (Status l = LockUserCatalogue(tx, uid); !l.ok()) return l;
    if (Status w = WriteAdditions(tx, plans); !w.ok()) return w;
    if (!plans[0].error.empty()) return Error(plans[0].error);
    return OkStatus();
  });
}

}  // namespace semsearch::catalog

/*
 * Implements the HTTP client with libcurl so that a caller can pull the response body at its own
 * pace. CurlClient::Open builds a CurlStream, whose Start configures one easy handle inside its
 * own multi handle and drives it until the final response head has arrived or the transfer has
 * ended. OnHeader parses status lines and headers, OnWrite buffers body bytes in pending_ and
 * pauses the transfer once a full buffer is waiting, and Read hands those bytes out, resumes a
 * paused transfer and pumps again. TransferError turns failures into messages of the form `Op
 * "url": reason`.
 */
#include "http/curl_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/strings.h"

namespace semsearch::http {
namespace {

// Body bytes buffered ahead of the reader before the transfer is paused.
constexpr size_t kMaxPending = 1 << 20;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "POST" -> "Post", as the operation appears in transport errors.
std::string OpName(const std::string& method) {
  // Uppercases the first letter and lowercases the rest, so "POST" and "post" both give "Post"; an
  // empty method gives "".
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    op += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                   : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return op;
}

std::string Scheme(const std::string& url) {
  auto pos = url.find("://");
  // A URL with no "://" gets an empty scheme, which Start then rejects.
  if (pos == std::string::npos) return "";
  return Lower(std::string_view(url).substr(0, pos));
}

bool IsRedirect(int status) {
  // The statuses that libcurl follows when a Location header is present; a 304, for example, is
  // not one of them.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    // Names must have the same length and match without regard to case.
    return h.first.size() == name.size() &&
           strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

class CurlStream final : public ResponseStream {
 public:
  // An empty errbuf_ lets TransferError tell whether libcurl wrote its own message.
  explicit CurlStream(Request request) : req_(std::move(request)) { errbuf_[0] = '\0'; }
  ~CurlStream() override {
    // The easy handle leaves the multi handle before either is cleaned up.
    if (multi_ && easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }

  Status Start();

  int status() const override { return status_; }
  const std::string& status_text() const override { return status_text_; }
  const Headers& headers() const override { return headers_; }
  Result<size_t> Read(char* buf, size_t len) override;

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* data, size_t size, size_t n, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  Status Pump();
  Error TransferError(bool reading_body) const;

  Request req_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<curl_slist, SlistDeleter> header_list_;
  // libcurl writes its detailed error text here during the transfer.
  char errbuf_[CURL_ERROR_SIZE];

  int status_ = 0;
  std::string status_text_;
  Headers headers_;
  // A redirect status only counts as followed when a Location header came with it.
  bool saw_location_ = false;
  // Set when the final header block ends or the first body byte arrives, whichever comes first.
  bool head_done_ = false;

  std::string pending_;  // body bytes received and not yet read
  // Offset of the first unread byte in pending_; the buffer is cleared only once every byte in it
  // has been read.
  size_t pending_pos_ = 0;
  // Set while OnWrite holds the transfer paused; Pump then does not wait, and Read resumes the
  // transfer.
  bool paused_ = false;

  bool finished_ = false;
  // Only meaningful once finished_ is set.
  CURLcode result_ = CURLE_OK;
  bool source_failed_ = false;
  Error source_error_;
  // TransferError reports a body source failure first, then a cancellation, and only then
  // libcurl's own result.
  bool was_cancelled_ = false;
};

Status CurlStream::Start() {
  const std::string scheme = Scheme(req_.url);
  if (scheme != "http" && scheme != "https") {
    return Error(OpName(req_.method) + " \"" + req_.url + "\": unsupported protocol scheme \"" +
                     scheme + "\"",
                 ErrorKind::kInvalidArgument);
  }
  easy_.reset(curl_easy_init());
  multi_.reset(curl_multi_init());
  if (!easy_ || !multi_) return Error("curl: cannot create a handle");
  CURL* h = easy_.get();

  curl_easy_setopt(h, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two protocols as the first request.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, as libcurl requires when it runs in a
  // process with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "semsearch");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlStream::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlStream::OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // A zero or negative timeout sets no limit at all.
  if (req_.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count()));
  }
  if (req_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req_.connect_timeout.count()));
  }
  // The progress callback, through which the cancel check runs, is only switched on when the
  // request has a cancel function.
  if (req_.cancelled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlStream::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  }

  Headers extra;
  // POST always takes the body branch, so a POST with an empty body still sends a zero-length
  // body.
  const bool has_body = req_.body_source || !req_.body.empty() || req_.method == "POST";
  // GET and HEAD never send a body, even when the request holds one.
  if (req_.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req_.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req_.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    if (has_body) {
      if (req_.body_source) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &CurlStream::OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, this);
        // A body_source has no known length, so the body goes out in chunks.
        extra.emplace_back("Transfer-Encoding", "chunked");
      } else {
        // libcurl keeps this pointer rather than a copy; req_ lives as long as the stream, so the
        // pointer stays valid for the whole transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req_.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req_.body.size()));
      }
      // curl would otherwise invent a form content type and wait for "100 Continue".
      if (!HasHeader(req_.headers, "Content-Type")) extra.emplace_back("Content-Type", "");
      extra.emplace_back("Expect", "");
    }
  }

  curl_slist* list = nullptr;
  auto add = [&list](const std::string& name, const std::string& value) {
    // "Name:" removes a header curl adds by itself; "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ":" : name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
  };
  for (const auto& [name, value] : req_.headers) {
    // A caller's header with an empty value is sent with an empty value rather than removing a
    // header that libcurl adds.
    if (value.empty()) {
      curl_slist* next = curl_slist_append(list, (name + ";").c_str());
      // If an append fails, that one line is dropped and the list built so far is kept.
      if (next) list = next;
    } else {
      add(name, value);
    }
  }
  // The extra lines, which remove Content-Type or Expect or set Transfer-Encoding, go after the
  // caller's headers.
  for (const auto& [name, value] : extra) add(name, value);
  header_list_.reset(list);
  // libcurl uses the list without copying it, so header_list_ keeps it alive until the stream is
  // destroyed.
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) {
    return Error("curl: cannot start the transfer");
  }
  // A 1xx response or a followed redirect does not end this loop; only the final response's head
  // or the end of the transfer does.
  while (!head_done_ && !finished_) {
    Status st = Pump();
    if (!st.ok()) return st;
  }
  // A failure that comes after the head is reported by Read instead.
  if (finished_ && result_ != CURLE_OK && !head_done_) return TransferError(false);
  // No status line went through OnHeader, so the response code comes from libcurl.
  if (status_ == 0) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
  }
  // A status line with no reason, such as "HTTP/2 200", gets the standard text for its code.
  if (status_text_.empty()) status_text_ = StatusText(status_);
  head_done_ = true;
  return OkStatus();
}

Status CurlStream::Pump() {
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_.get(), &running);
  if (mc != CURLM_OK) return Error(std::string("curl: ") + curl_multi_strerror(mc));
  int queued = 0;
  // There is only one easy handle on this multi handle, so any DONE message belongs to this
  // transfer.
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
  // Waits up to 100 ms for activity only while there is work left; when paused it returns at once
  // so that Read can resume.
  if (!finished_ && running > 0 && !paused_) {
    mc = curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr);
    if (mc != CURLM_OK) return Error(std::string("curl: ") + curl_multi_strerror(mc));
  }
  return OkStatus();
}

Result<size_t> CurlStream::Read(char* buf, size_t len) {
  for (;;) {
    if (pending_pos_ < pending_.size()) {
      // Copies at most `len` bytes; the rest stay buffered for the next call.
      size_t n = std::min(len, pending_.size() - pending_pos_);
      std::memcpy(buf, pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      if (pending_pos_ == pending_.size()) {
        pending_.clear();
        pending_pos_ = 0;
      }
      return n;
    }
    // Bytes already buffered are handed out before a failed transfer's error; a transfer that
    // succeeded ends with 0.
    if (finished_) {
      if (result_ != CURLE_OK) return TransferError(true);
      return size_t{0};
    }
    if (paused_) {
      paused_ = false;
      // pending_ is empty at this point, so the data libcurl delivers again after the pause is
      // accepted.
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
      continue;
    }
    Status st = Pump();
    if (!st.ok()) return st.error();
  }
}

Error CurlStream::TransferError(bool reading_body) const {
  const std::string prefix = OpName(req_.method) + " \"" + req_.url + "\": ";
  // A body source failure keeps its own error kind.
  if (source_failed_) return Error(prefix + source_error_.message(), source_error_.kind());
  if (was_cancelled_) return Error(prefix + "context canceled");
  if (result_ == CURLE_OPERATION_TIMEDOUT) {
    // A timeout while reading the body gives a message without the operation and URL prefix.
    if (reading_body) {
      return Error("context deadline exceeded (Client.Timeout or context cancellation while "
                   "reading body)",
                   ErrorKind::kTimeout);
    }
    return Error(prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting "
                          "headers)",
                 ErrorKind::kTimeout);
  }
  // libcurl's detailed message is used when there is one, otherwise the generic text for the
  // result code.
  std::string reason = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
  const bool unreachable = result_ == CURLE_COULDNT_CONNECT ||
                           result_ == CURLE_COULDNT_RESOLVE_HOST ||
                           result_ == CURLE_COULDNT_RESOLVE_PROXY;
  // Failures to connect or to resolve a host or proxy are kUnavailable; every other failure is
  // kGeneric.
  return Error(prefix + reason, unreachable ? ErrorKind::kUnavailable : ErrorKind::kGeneric);
}

size_t CurlStream::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<CurlStream*>(p);
  std::string_view line(data, size * n);
  // "HTTP/1.1 404 Not Found" gives rest "404 Not Found", status_ 404 and status_text_ "404 Not
  // Found"; "HTTP/2 200" has no reason, so the text comes from StatusText(200).
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a 1xx or a redirect): only the final one's headers are kept.
    self->headers_.clear();
    self->saw_location_ = false;
    std::string text = Trim(line);
    auto sp = text.find(' ');
    std::string rest = sp == std::string::npos ? "" : Trim(text.substr(sp + 1));
    self->status_ = std::atoi(rest.c_str());
    auto sp2 = rest.find(' ');
    self->status_text_ = sp2 == std::string::npos || Trim(rest.substr(sp2 + 1)).empty()
                             ? StatusText(self->status_)
                             : rest;
  } else if (Trim(line).empty()) {
    // A blank line ends a header block; only a block with a status of 200 or more that is not a
    // followed redirect ends the head.
    bool followed = IsRedirect(self->status_) && self->saw_location_;
    if (self->status_ >= 200 && !followed) self->head_done_ = true;
  } else {
    // Lines without a colon are skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = Trim(line.substr(0, colon));
      if (strcasecmp(name.c_str(), "Location") == 0) self->saw_location_ = true;
      self->headers_.emplace_back(std::move(name), Trim(line.substr(colon + 1)));
    }
  }
  // Returning the full size tells libcurl that the line was taken.
  return size * n;
}

size_t CurlStream::OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<CurlStream*>(p);
  // Body bytes mean the head is over, even if the blank line was never seen.
  self->head_done_ = true;
  // The check comes before the append, so the buffer can go past kMaxPending by one chunk: with 1
  // MiB minus one byte waiting, a further 16 KiB chunk is still accepted.
  if (self->pending_.size() - self->pending_pos_ >= kMaxPending) {
    self->paused_ = true;
    // libcurl keeps this chunk and delivers it again once the transfer is resumed.
    return CURL_WRITEFUNC_PAUSE;
  }
  self->pending_.append(data, size * n);
  return size * n;
}

size_t CurlStream::OnRead(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<CurlStream*>(p);
  // body_source fills up to size*n bytes and returns how many it wrote; returning 0 ends the body.
  auto got = self->req_.body_source(data, size * n);
  if (!got.ok()) {
    self->source_failed_ = true;
    self->source_error_ = got.error();
    // Aborting fails the transfer, and TransferError then reports the source's own error.
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int CurlStream::OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<CurlStream*>(p);
  if (self->req_.cancelled && self->req_.cancelled()) {
    self->was_cancelled_ = true;
    // A nonzero return makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

std::once_flag global_init_once;

}  // namespace

CurlClient::CurlClient() {
  // libcurl's global setup runs once per process, before the first stream can create a handle.
  std::call_once(global_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::unique_ptr<ResponseStream>> CurlClient::Open(Request request) {
  auto stream = std::make_unique<CurlStream>(std::move(request));
  Status st = stream->Start();
  // A stream that failed to start is destroyed here, and only its error is returned.
  if (!st.ok()) return st.error();
  return std::unique_ptr<ResponseStream>(std::move(stream));
}

CurlClient& CurlClient::Instance() {
  // One client shared by the whole process, created on first use.
  static CurlClient client;
  return client;
}

}  // namespace semsearch::http

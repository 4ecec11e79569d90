/*
 * Relays a streamed answer in two steps. ReadFirstChunk reads up to 64 KiB while the handler still
 * runs. RelayAnswer then replies with the given status and a content type judged from that chunk,
 * and installs a chunked provider. The provider sends the saved chunk first, then keeps reading
 * from the stream in 64 KiB pieces after the handler has returned, until the stream ends or a read
 * fails.
 */
#include "media/relay.h"

namespace semsearch::media {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Text when the bytes look like text (no NUL or stray control bytes), else binary.
const char* ContentTypeOf(const std::string& first) {
  for (unsigned char ch : first) {
    // Newline, carriage return, tab, form feed and escape (0x1b) still count as text. Only the
    // first chunk is judged.
    if (ch == 0 || (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t' && ch != '\f' && ch != 0x1b)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

Result<std::string> ReadFirstChunk(http::ResponseStream& answer) {
  std::string chunk(kChunk, '\0');
  auto n = answer.Read(chunk.data(), chunk.size());
  if (!n.ok()) return n.error();
  // Shrinks the buffer to the bytes actually read, so an empty body gives "".
  chunk.resize(*n);
  return chunk;
}

void RelayAnswer(http::Context& c, std::shared_ptr<http::ResponseStream> answer, std::string first,
                 int status) {
  c.Status(status);
  // Kept in a shared_ptr so the repeatedly called provider can hand the first chunk out once and
  // find it empty on every later call.
  auto pending = std::make_shared<std::string>(std::move(first));
  const char* content_type = ContentTypeOf(*pending);
  c.response().set_chunked_content_provider(
      content_type, [answer, pending](size_t, httplib::DataSink& sink) {
        // An empty first chunk is skipped and the provider goes straight to reading the stream.
        if (!pending->empty()) {
          std::string out = std::move(*pending);
          pending->clear();
          return sink.write(out.data(), out.size());
        }
        char buf[kChunk];
        auto n = answer->Read(buf, sizeof buf);
        // Returning false on a read error ends the reply where it broke.
        if (!n.ok()) return false;
        // A read of zero bytes is the end of the stream.
        if (*n == 0) {
          sink.done();
          return true;
        }
        return sink.write(buf, *n);
      });
}

}  // namespace semsearch::media

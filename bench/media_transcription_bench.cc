// Streams one large transcription through the transcription route and reports how much the
// process's resident memory grew meanwhile. Everything runs in this process on loopback: a file
// server producing the audio on the fly, a stand-in speech service that counts what it receives
// without keeping it, and the route itself.
//
//   media_transcription_bench [megabytes]      (default 200)
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "http/curl_client.h"
#include "http/router.h"
#include "http/testing/fake_server.h"
#include "media/audio.h"

namespace {

using namespace std::chrono_literals;
using semsearch::http::testing::FakeServer;

// Reads the VmRSS line of /proc/self/status in kB; strtol skips the spaces after the six-character
// "VmRSS:" prefix, and -1 means the line was never found.
long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The byte at `offset` of the generated audio.
char AudioByte(size_t offset) { return static_cast<char>((offset * 131 + offset / 4093) & 0xFF); }

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  // Shifting by 20 turns megabytes into bytes, e.g. the default 200 gives 209,715,200.
  const size_t audio_size = megabytes << 20;

  FakeServer files;
  // /audio.mp3 has the full size, /small.mp3 one megabyte (for the warm-up).
  files->Get("/(audio|small).mp3", [audio_size](const httplib::Request& req, httplib::Response& res) {
    // matches[1] is the captured name: "audio" is served at the requested size, "small" at 1 MiB.
    const size_t size = req.matches[1] == "audio" ? audio_size : size_t{1} << 20;
    // The provider writes at most 64 KiB per call, each byte computed from its absolute offset by
    // AudioByte, so the audio is never held whole and any chunking yields the same stream.
    res.set_content_provider(size, "audio/mpeg",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buf[64 * 1024];
                               size_t n = std::min(length, sizeof buf);
                               for (size_t i = 0; i < n; ++i) buf[i] = AudioByte(offset + i);
                               return sink.write(buf, n);
                             });
  });
  files.Start();

  FakeServer speech;
  // With a content reader the upload is streamed: the first callback marks the start of each
  // multipart part, the second receives that part's data in blocks.
  speech->Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
    size_t file_bytes = 0;
    bool in_file = false;
    bool intact = true;
    reader(
        [&](const httplib::MultipartFormData& part) {
          in_file = part.name == "file";
          return true;
        },
        [&](const char* data, size_t len) {
          if (in_file) {
            // Samples every 4099th byte of the block against AudioByte at its absolute offset;
            // file_bytes grows only after the loop, so it still points at the block's start.
            for (size_t i = 0; i < len; i += 4099) intact &= data[i] == AudioByte(file_bytes + i);
            file_bytes += len;
          }
          return true;
        });
    res.set_content("{\"bytes\":" + std::to_string(file_bytes) +
                        ",\"intact\":" + (intact ? "true" : "false") + "}",
                    "application/json");
  });
  speech.Start();

  semsearch::http::Router router;
  semsearch::media::AudioManager audio(
      semsearch::http::CurlClient::Instance(),
      {.speech_url = [&speech] { return speech.Url("/v1/audio/transcriptions"); }});
  audio.Register(router.Group("/v1/audio"));
  auto port = router.BindToAnyPort("127.0.0.1");
  if (!port.ok()) {
    std::fprintf(stderr, "bind: %s\n", port.error().message().c_str());
    return 1;
  }
  // ServeBound runs the route until Stop; the wait loop below keeps the client from connecting
  // before it is up.
  std::thread serving([&router] { (void)router.ServeBound(); });
  while (!router.IsRunning()) std::this_thread::sleep_for(1ms);

  httplib::Client client("127.0.0.1", *port);
  // A long read timeout, since the whole upload is relayed before the route can reply.
  client.set_read_timeout(600, 0);
  const httplib::Params form = {{"url", files.Url("/audio.mp3")}};

  // A small run first, so that every thread pool and library is warmed up before measuring.
  {
    auto warm = client.Post("/v1/audio/transcriptions", httplib::Params{{"url", files.Url("/small.mp3")}});
    if (!warm || warm->status != 200) {
      std::fprintf(stderr, "warm-up failed\n");
      return 1;
    }
  }
  // Taken after the warm-up, so growth excludes one-time pool and library allocations.
  const long before = RssKb();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      long now = RssKb();
      // Only this thread writes peak; sampling every 5 ms can miss a spike shorter than that.
      if (now > peak) peak = now;
      std::this_thread::sleep_for(5ms);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  auto res = client.Post("/v1/audio/transcriptions", form);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Stops the sampler; joining it before reading peak makes the final value settled.
  done = true;
  sampler.join();

  router.Stop();
  serving.join();
  if (!res || res->status != 200) {
    std::fprintf(stderr, "transcription failed: %s\n", res ? res->body.c_str() : "no reply");
    return 1;
  }
  std::printf("audio streamed:      %zu MB (%zu bytes)\n", megabytes, audio_size);
  std::printf("speech service saw:  %s\n", res->body.c_str());
  // Throughput is megabytes over seconds, e.g. 200 MB in 4 s prints 50.0 MB/s.
  std::printf("time:                %.2f s (%.1f MB/s)\n", seconds, megabytes / seconds);
  std::printf("resident before:     %ld kB\n", before);
  std::printf("resident peak:       %ld kB\n", peak.load());
  // kB to MB: a rise of 51,200 kB prints 50.00 MB.
  std::printf("growth:              %.2f MB\n", (peak.load() - before) / 1024.0);
  return 0;
}

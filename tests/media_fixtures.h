// Small real media files for service-level tests, made with ffmpeg: images with words that
// tesseract reads back, and a short video.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace semsearch::testing {

inline bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline const char* kMediaFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// A white PNG with two lines of large black capitals.
inline bool MakeWordImage(const std::string& path, const std::string& first, const std::string& second) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string draw = std::string("drawtext=fontfile=") + kMediaFont + ":text='" + first +
                     "':fontsize=80:fontcolor=black:x=(w-tw)/2:y=80,drawtext=fontfile=" + kMediaFont +
                     ":text='" + second + "':fontsize=80:fontcolor=black:x=(w-tw)/2:y=210";
  std::string command = "ffmpeg -v error -y -f lavfi -i color=c=white:s=900x360 -frames:v 1 -vf \"" +
                        draw + "\" '" + path + "' </dev/null >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A short test-pattern video (`seconds` long) and, when `subtitles` is not empty, a sidecar .srt.
inline bool MakeVideo(const std::string& path, int seconds, const std::string& subtitles = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=10 -t " +
                        std::to_string(seconds) + " -pix_fmt yuv420p -c:v libx264 '" + path +
                        "' </dev/null >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  if (!subtitles.empty()) {
    std::string srt = std::filesystem::path(path).replace_extension(".srt").string();
    std::ofstream(srt) << subtitles;
  }
  return true;
}

}  // namespace semsearch::testing

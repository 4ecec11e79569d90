/*
 * Helpers shared by the model server's handlers: read fields from a parsed JSON request, write
 * JSON or error replies, and build small text pieces. ParseBody sends the 400 itself, so a handler
 * only has to return when it yields false.
 */
#include "handler_util.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "embedder.h"

namespace semsearch::devstack::internal {

namespace fs = std::filesystem;

json Vector(const std::vector<float>& v) {
  json arr = json::array();
  char buf[32];
  for (float x : v) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), x);
    *end = '\0';
    // to_chars writes the shortest text that reads back as the same float. Parsing that text as a
    // double makes the JSON show 0.1 for 0.1f, not 0.10000000149011612.
    arr.push_back(std::strtod(buf, nullptr));
  }
  return arr;
}

void Reply(httplib::Response& res, const json& body, int status) {
  res.status = status;
  // The replace handler turns invalid UTF-8 inside strings into U+FFFD instead of making dump
  // throw.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& detail) {
  Reply(res, json{{"detail", detail}}, status);
}

bool ParseBody(const httplib::Request& req, httplib::Response& res, json& out) {
  try {
    out = json::parse(req.body);
  } catch (const json::exception& e) {
    Fail(res, 400, std::string("invalid JSON: ") + e.what());
    return false;
  }
  if (!out.is_object()) {
    Fail(res, 400, "the body must be a JSON object");
    return false;
  }
  return true;
}

std::vector<std::string> StringList(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

std::string StringField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string NameWords(const std::string& path) {
  std::string stem = fs::path(path).stem().string();
  std::string out;
  for (const auto& w : Words(stem)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A NUL character and U+0085.
constexpr char kNulTail[] = " \0nul\xC2\x85tail";

// The length is passed explicitly because the constant holds a NUL, and building from a plain C
// string would stop at it.
std::string WithNul(const std::string& text) { return text + std::string(kNulTail, sizeof(kNulTail) - 1); }

}  // namespace semsearch::devstack::internal

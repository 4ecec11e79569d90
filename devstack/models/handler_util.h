// Helpers shared by the stand-in model server's handlers: JSON replies, request fields and the
// small text pieces that more than one endpoint writes.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace semsearch::devstack::internal {

// Replies keep their keys in the order written.
using json = nlohmann::ordered_json;
using ordered_json = nlohmann::ordered_json;

// The most text read from one document or subtitle file.
inline constexpr size_t kMaxTextBytes = 64 << 20;

// Float vectors as JSON numbers in their shortest float form (not as widened doubles).
json Vector(const std::vector<float>& v);

void Reply(httplib::Response& res, const json& body, int status = 200);
void Fail(httplib::Response& res, int status, const std::string& detail);

// Parses the request body as a JSON object; answers 400 and returns false when it is not one.
bool ParseBody(const httplib::Request& req, httplib::Response& res, json& out);

// The strings of the array `key` (other members skipped); empty when there is no such array.
std::vector<std::string> StringList(const json& j, const char* key);
// The string `key`, "" when it is missing or not a string.
std::string StringField(const json& j, const char* key);

// The words of a file name without its extension ("beach-holiday_2024.mp4" -> "beach holiday 2024").
std::string NameWords(const std::string& path);

// `text` with the tail a "standin-nul-text" answer carries: a NUL character and U+0085.
std::string WithNul(const std::string& text);

}  // namespace semsearch::devstack::internal

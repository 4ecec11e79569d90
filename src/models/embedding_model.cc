/*
 * Encodes the model services' requests as compact JSON and decodes their replies into the wire
 * records, using nlohmann json. Encoders fill an ordered_json so keys leave in the order they are
 * set, and Dump writes them with invalid UTF-8 replaced. Each decoder hands a reading lambda to
 * Decode, which parses the body and turns parse exceptions and TypeMismatch into an error result.
 * The readers share one rule: an absent key or null yields the zero value, while a value of the
 * wrong JSON type throws a message naming the found type, the place and the wanted type.
 */
#include "models/embedding_model.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace semsearch::models {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Thrown by the readers below on a value of the wrong JSON type; caught at the decode boundary.
struct TypeMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Names the found JSON type in messages; every other kind, including integer, unsigned and
// floating numbers, reads as number.
std::string TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// Example: ReadString(c, "text") on {"text":5} throws "json: cannot unmarshal number into text of
// type string".
[[noreturn]] void Mismatch(const json& j, const std::string& want, const std::string& where) {
  throw TypeMismatch("json: cannot unmarshal " + TypeName(j) + " into " + where + " of type " +
                     want);
}

// Returns nullptr for an absent key and for an explicit null alike, which is how every reader
// below gets its zero value.
const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void CheckObject(const json& j, const std::string& where) {
  if (!j.is_object()) Mismatch(j, "object", where);
}

std::string ReadString(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  if (!v) return "";
  if (!v->is_string()) Mismatch(*v, "string", key);
  return v->get<std::string>();
}

// Takes JSON integers only; a number with a fraction, such as 1.5, is a mismatch of type int64
// rather than being truncated.
int64_t ReadInt(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  // Mismatch never returns, so no value is needed after it.
  Mismatch(*v, "int64", key);
}

double ReadDouble(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  if (!v) return 0;
  // Any JSON number is accepted, so an integer such as 3 reads as 3.0.
  if (!v->is_number()) Mismatch(*v, "float64", key);
  return v->get<double>();
}

// A null array gives an empty vector and a null element gives 0. Other elements must be numbers
// and are narrowed from double to float, and `where` names the field in errors.
std::vector<float> ReadFloats(const json& v, const std::string& where) {
  std::vector<float> out;
  if (v.is_null()) return out;
  if (!v.is_array()) Mismatch(v, "[]float32", where);
  out.reserve(v.size());
  for (const auto& x : v) {
    if (x.is_null()) {
      out.push_back(0);
    } else if (x.is_number()) {
      out.push_back(static_cast<float>(x.get<double>()));
    } else {
      Mismatch(x, "float32", where);
    }
  }
  return out;
}

std::vector<float> ReadFloatsField(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  return v ? ReadFloats(*v, std::string(key)) : std::vector<float>{};
}

// Keys are kept exactly as sent, but std::map orders them by key, so the reply's order is lost;
// each value goes through ReadFloats with the same `where`.
std::map<std::string, std::vector<float>> ReadVectorMap(const json& v, const std::string& where) {
  std::map<std::string, std::vector<float>> out;
  if (v.is_null()) return out;
  CheckObject(v, where);
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ReadFloats(it.value(), where);
  return out;
}

// Parses `body` and runs `read` over it; parse and type errors become error values.
template <typename T, typename F>
Result<T> Decode(const std::string& body, F read) {
  // An empty or malformed body makes json::parse throw; json::exception also covers type errors
  // raised by get, so either kind of failure becomes an error value.
  try {
    json j = json::parse(body);
    return read(j);
  } catch (const json::exception& e) {
    return Error(e.what());
  } catch (const TypeMismatch& e) {
    return Error(e.what());
  }
}

// Invalid UTF-8 in a text (a file name, for example) is sent as U+FFFD instead of failing.
std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// Keys leave in exactly this order because ordered_json keeps insertion order.
std::string EncodeLangchainEmbedRequest(const LangchainEmbedRequest& req) {
  ordered_json j;
  j["text"] = req.text;
  j["file_path"] = req.file_path;
  j["chunk_size"] = req.chunk_size;
  j["chunk_overlap"] = req.chunk_overlap;
  return Dump(j);
}

Result<std::vector<TextChunk>> DecodeTextChunks(const std::string& body) {
  return Decode<std::vector<TextChunk>>(body, [](const json& j) {
    std::vector<TextChunk> chunks;
    // A null reply is an empty chunk list; anything but an array is an error.
    if (j.is_null()) return chunks;
    if (!j.is_array()) Mismatch(j, "[]TextChunk", "reply");
    for (const auto& c : j) {
      CheckObject(c, "TextChunk");
      TextChunk chunk;
      chunk.index = ReadInt(c, "index");
      chunk.text = ReadString(c, "text");
      chunk.embedding = ReadFloatsField(c, "embedding");
      // metadata is optional; when present it must be an object, and only page_idx is read from
      // it.
      if (const json* m = Member(c, "metadata")) {
        CheckObject(*m, "metadata");
        chunk.metadata.page_idx = ReadInt(*m, "page_idx");
      }
      chunks.push_back(std::move(chunk));
    }
    return chunks;
  });
}

std::string EncodeImageEmbedRequest(const ImageEmbedRequest& req) {
  ordered_json j;
  j["file_paths"] = req.file_paths;
  j["batch_size"] = req.batch_size;
  return Dump(j);
}

Result<ProcessImageRes> DecodeProcessImageRes(const std::string& body) {
  // The reply is a bare object of path to vector, so the whole body is read as one vector map.
  return Decode<ProcessImageRes>(body, [](const json& j) { return ReadVectorMap(j, "reply"); });
}

std::string EncodeVideoEmbedRequest(const VideoEmbedRequest& req) {
  ordered_json j;
  j["path"] = req.path;
  return Dump(j);
}

Result<ProcessVideoRes> DecodeProcessVideoRes(const std::string& body) {
  return Decode<ProcessVideoRes>(body, [](const json& j) {
    ProcessVideoRes res;
    if (j.is_null()) return res;
    CheckObject(j, "ProcessVideoRes");
    res.path = ReadString(j, "path");
    if (const json* t = Member(j, "transcriptions")) {
      if (!t->is_array()) Mismatch(*t, "[]VideoTranscriptions", "transcriptions");
      for (const auto& seg : *t) {
        CheckObject(seg, "transcriptions");
        VideoTranscriptions v;
        v.text = ReadString(seg, "text");
        v.start = ReadDouble(seg, "start");
        v.end = ReadDouble(seg, "end");
        v.embedding = ReadFloatsField(seg, "embedding");
        res.transcriptions.push_back(std::move(v));
      }
    }
    if (const json* k = Member(j, "keyframe_embeddings")) {
      res.keyframe_embeddings = ReadVectorMap(*k, "keyframe_embeddings");
    }
    // A null caption stores an empty string under its key; any other non-string value is an error.
    if (const json* c = Member(j, "keyframe_embeddings2")) {
      CheckObject(*c, "keyframe_embeddings2");
      for (auto it = c->begin(); it != c->end(); ++it) {
        if (it->is_null()) {
          res.keyframe_embeddings2[it.key()] = "";
        } else if (it->is_string()) {
          res.keyframe_embeddings2[it.key()] = it->get<std::string>();
        } else {
          Mismatch(*it, "string", "keyframe_embeddings2");
        }
      }
    }
    // keyframe_captions is not read from the reply and stays empty here.
    return res;
  });
}

std::string EncodeVideoragTextEmbeddingRequest(const VideoragTextEmbeddingRequest& req) {
  ordered_json j;
  j["texts"] = req.texts;
  return Dump(j);
}

Result<VideoragTextEmbeddingResponse> DecodeVideoragTextEmbeddingResponse(
    const std::string& body) {
  return Decode<VideoragTextEmbeddingResponse>(body,
                                               [](const json& j) { return ReadVectorMap(j, "reply"); });
}

Result<ProcessImageOcrRes> DecodeProcessImageOcrRes(const std::string& body) {
  return Decode<ProcessImageOcrRes>(body, [](const json& j) {
    ProcessImageOcrRes res;
    if (j.is_null()) return res;
    CheckObject(j, "ProcessImageOcrRes");
    const json* results = Member(j, "results");
    if (!results) return res;
    if (!results->is_array()) Mismatch(*results, "[]ProcessImageOcrData", "results");
    for (const auto& r : *results) {
      CheckObject(r, "results");
      ProcessImageOcrData d;
      d.text = ReadString(r, "text");
      d.confidence = ReadDouble(r, "confidence");
      const json* boxes = Member(r, "bbox");
      // Tells a missing or null bbox apart from an empty list; both leave bbox empty.
      d.bbox_absent = boxes == nullptr;
      if (boxes) {
        if (!boxes->is_array()) Mismatch(*boxes, "ImageOcrBbox", "bbox");
        for (const auto& box : *boxes) {
          if (box.is_null()) {  // a null box reads as four zeros, like a missing number
            d.bbox.push_back({0, 0, 0, 0});
            continue;
          }
          if (!box.is_array()) Mismatch(box, "[4]int64", "bbox");
          std::array<int64_t, 4> b{0, 0, 0, 0};
          // Only the first four entries are read: [1,2,3] gives {1,2,3,0}, [1,2,3,4,5] gives
          // {1,2,3,4}, and a null entry stays 0. A fractional entry is a mismatch.
          for (size_t i = 0; i < box.size() && i < 4; ++i) {
            if (box[i].is_number_integer()) {
              b[i] = box[i].get<int64_t>();
            } else if (!box[i].is_null()) {
              Mismatch(box[i], "int64", "bbox");
            }
          }
          d.bbox.push_back(b);
        }
      }
      res.results.push_back(std::move(d));
    }
    return res;
  });
}

std::string EncodeOpenAIEmbeddingRequest(const OpenAIEmbeddingRequest& req) {
  ordered_json j;
  j["model"] = req.model;
  j["input"] = req.input;
  return Dump(j);
}

Result<OpenAIEmbeddingResponse> DecodeOpenAIEmbeddingResponse(const std::string& body) {
  return Decode<OpenAIEmbeddingResponse>(body, [](const json& j) {
    OpenAIEmbeddingResponse res;
    if (j.is_null()) return res;
    CheckObject(j, "OpenAIEmbeddingResponse");
    res.object = ReadString(j, "object");
    res.model = ReadString(j, "model");
    // data and usage are optional; each data element must be an object.
    if (const json* data = Member(j, "data")) {
      if (!data->is_array()) Mismatch(*data, "[]OpenAIEmbeddingData", "data");
      for (const auto& d : *data) {
        CheckObject(d, "data");
        OpenAIEmbeddingData e;
        e.object = ReadString(d, "object");
        e.embedding = ReadFloatsField(d, "embedding");
        e.index = ReadInt(d, "index");
        res.data.push_back(std::move(e));
      }
    }
    if (const json* usage = Member(j, "usage")) {
      CheckObject(*usage, "usage");
      res.usage.prompt_tokens = ReadInt(*usage, "prompt_tokens");
      res.usage.total_tokens = ReadInt(*usage, "total_tokens");
    }
    return res;
  });
}

Result<JinaAIRerankResponse> DecodeJinaAIRerankResponse(const std::string& body) {
  return Decode<JinaAIRerankResponse>(body, [](const json& j) {
    JinaAIRerankResponse res;
    if (j.is_null()) return res;
    CheckObject(j, "JinaAIRerankResponse");
    if (const json* results = Member(j, "results")) {
      if (!results->is_array()) Mismatch(*results, "[]JinaAIRerankResult", "results");
      for (const auto& r : *results) {
        CheckObject(r, "results");
        JinaAIRerankResult out;
        out.index = ReadInt(r, "index");
        if (const json* doc = Member(r, "document")) {
          CheckObject(*doc, "document");
          out.document.text = ReadString(*doc, "text");
        }
        // Read as double, then narrowed to the record's float.
        out.relevance_score = static_cast<float>(ReadDouble(r, "relevance_score"));
        res.results.push_back(std::move(out));
      }
    }
    return res;
  });
}

std::string EncodeJiebaReq(const JiebaReq& req) {
  ordered_json j;
  j["text"] = req.text;
  return Dump(j);
}

Result<JiebaRes> DecodeJiebaRes(const std::string& body) {
  return Decode<JiebaRes>(body, [](const json& j) {
    JiebaRes res;
    if (j.is_null()) return res;
    CheckObject(j, "jiebaRes");
    if (const json* words = Member(j, "words")) {
      if (!words->is_array()) Mismatch(*words, "[]string", "words");
      for (const auto& w : *words) {
        // Unlike the vector readers, a null word gets no default: it fails is_string and is an
        // error.
        if (!w.is_string()) Mismatch(w, "string", "words");
        res.words.push_back(w.get<std::string>());
      }
    }
    return res;
  });
}

}  // namespace semsearch::models

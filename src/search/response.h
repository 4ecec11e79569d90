// The search reply: one group per file (the file's record with its hits) inside an envelope with
// the total, the paging values echoed, timings and, for text search, the query's keywords.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "search/json_text.h"
#include "store/records.h"

namespace semsearch::search {

// Timings in seconds.
struct SearchStat {
  double QueryEmbedding = 0;
  double FindService = 0;  // always 0
  double Search = 0;
  double Rerank = 0;
  double Words = 0;

  store::Json ToJson() const;
  void Write(JsonText& w) const;
};

// Seconds between two instants, with nanosecond resolution.
double Seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

template <typename Item>
struct SearchGroupResponse {
  store::FileMetadata File;
  std::vector<Item> Data;

  uint64_t GetID() const { return File.ID; }
  store::Json ToJson() const {
    store::Json j = File.ToJson();
    store::Json items = store::Json::array();
    for (const Item& item : Data) items.push_back(item.ToJson());
    j["data"] = std::move(items);
    return j;
  }
  void Write(JsonText& w) const {
    w.BeginObject();
    w.RecordFields(File);
    w.Key("data");
    w.BeginArray();
    for (const Item& item : Data) w.Record(item);
    w.EndArray();
    w.EndObject();
  }
};

template <typename Item>
struct SearchResponse {
  int64_t Total = 0;
  std::vector<SearchGroupResponse<Item>> Data;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string Error;
  SearchStat Stat;
  std::optional<std::vector<std::string>> Words;  // null unless filled

  store::Json ToJson() const {
    store::Json j = store::Json::object();
    j["total"] = Total;
    store::Json groups = store::Json::array();
    for (const auto& g : Data) groups.push_back(g.ToJson());
    j["data"] = std::move(groups);
    j["offset"] = Offset;
    j["limit"] = Limit;
    j["error"] = Error;
    j["stat"] = Stat.ToJson();
    j["words"] = Words ? store::Json(*Words) : store::Json(nullptr);
    return j;
  }

  // The reply's text: the same bytes as ToJson() dumped, written without the document.
  std::string ToJsonText() const {
    size_t items = 0;
    for (const auto& g : Data) items += g.Data.size();
    JsonText w(256 + 320 * Data.size() + 160 * items);
    w.BeginObject();
    w.Key("total");
    w.Int(Total);
    w.Key("data");
    w.BeginArray();
    for (const auto& g : Data) g.Write(w);
    w.EndArray();
    w.Key("offset");
    w.Int(Offset);
    w.Key("limit");
    w.Int(Limit);
    w.Key("error");
    w.String(Error);
    w.Key("stat");
    Stat.Write(w);
    w.Key("words");
    if (Words) {
      w.BeginArray();
      for (const auto& word : *Words) w.String(word);
      w.EndArray();
    } else {
      w.Null();
    }
    w.EndObject();
    return w.Take();
  }
};

}  // namespace semsearch::search

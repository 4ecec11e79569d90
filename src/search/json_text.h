// JSON text written straight into one string, without building a document first. The bytes are
// those of nlohmann's compact dump() with UTF-8 kept and invalid UTF-8 replaced by U+FFFD (the
// form every reply of the service takes), so a reply written either way is the same text.
//
//   JsonText w(4096);
//   w.BeginObject();
//   w.Key("total"); w.Int(3);
//   w.Key("data"); w.BeginArray(); w.Record(file); w.EndArray();
//   w.EndObject();
//   std::string body = w.Take();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/column_types.h"
#include "store/schema.h"

namespace semsearch::search {

class JsonText {
 public:
  explicit JsonText(size_t reserve = 0) { out_.reserve(reserve); }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // not finite: null
  void String(std::string_view s);
  void Value(const store::Json& v);

  // The fields of a record that have a JSON key, in schema order, as one object.
  template <typename R>
  void Record(const R& r) {
    BeginObject();
    RecordFields(r);
    EndObject();
  }
  // The same fields without the braces, for an object that adds keys of its own.
  template <typename R>
  void RecordFields(const R& r) {
    for (const auto& f : R::Schema().fields) {
      if (f.json_key.empty()) continue;
      Key(f.json_key);
      Value(f.to_json(r));
    }
  }

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate() {
    if (need_comma_) out_.push_back(',');
  }
  void Open(char c) {
    Separate();
    out_.push_back(c);
    need_comma_ = false;
  }
  void Close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }
  template <typename T>
  void Integer(T v);
  void Escaped(std::string_view s);

  std::string out_;
  bool need_comma_ = false;  // a value has been written at this level: the next one needs ","
};

}  // namespace semsearch::search

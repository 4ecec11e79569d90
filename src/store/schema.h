// Declarative record descriptions and the schema step.
//
// A record type R describes itself once, as a table of fields with member pointers:
//
//   struct FileAddition : RecordHeader {
//     int64_t FileID = 0; NullBool ScanPDF; std::string TextEncode;
//     static const RecordSchema<FileAddition>& Schema();
//   };
//   const RecordSchema<FileAddition>& FileAddition::Schema() {
//     static const auto s = MakeRecordSchema<FileAddition>("file_additions", {
//         Field<FileAddition, &FileAddition::FileID>("file_id", "bigint", "fileId"),
//         Field<FileAddition, &FileAddition::ScanPDF>("scan_pdf", "boolean", "scanPDF"),
//         Field<FileAddition, &FileAddition::TextEncode>("text_encode", "text", "textEncode")},
//       {{"idx_file_additions_file_id", {"file_id"}}});
//     return s;
//   }
//
// MakeRecordSchema puts the RecordHeader fields and indexes first. A field's C++ type needs a
// ValueCodec (database form) and a ColumnTraits (JSON form and zero value; the default covers
// types nlohmann can convert and that compare with ==). Views use MakeViewSchema (no table).
//
// The schema step (AutoMigrate) brings the table to the declared shape: creates a missing table
// with its columns and primary key, adds missing columns, changes a column whose type differs,
// and creates missing indexes (looked up by name on that table; "IF NOT EXISTS", so a name taken
// by another table is silently skipped). It never drops anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/column_types.h"
#include "store/db.h"
#include "store/value_codec.h"

namespace semsearch::store {

// JSON form and zero value of a column type.
template <typename T, typename Enable = void>
struct ColumnTraits {
  static Json ToJson(const T& v) { return Json(v); }
  static bool IsZero(const T& v) { return v == T{}; }
};
template <>
struct ColumnTraits<float> {
  static Json ToJson(float v) { return Json(Float32ForJson(v)); }
  static bool IsZero(float v) { return v == 0.0f; }
};
template <typename T>
struct ColumnTraits<std::optional<T>> {
  static Json ToJson(const std::optional<T>& v) {
    return v ? ColumnTraits<T>::ToJson(*v) : Json(nullptr);
  }
  static bool IsZero(const std::optional<T>& v) { return !v.has_value(); }
};
// A pgvector embedding never appears in JSON; it is zero when empty.
template <>
struct ColumnTraits<std::vector<float>> {
  static Json ToJson(const std::vector<float>&) { return Json(nullptr); }
  static bool IsZero(const std::vector<float>& v) { return v.empty(); }
};
template <typename T>
struct ColumnTraits<PgArray<T>> {
  static Json ToJson(const PgArray<T>& v) { return store::ToJson(v); }
  static bool IsZero(const PgArray<T>& v) { return !v.present(); }
};
template <>
struct ColumnTraits<NullBool> {
  static Json ToJson(const NullBool& v) { return store::ToJson(v); }
  static bool IsZero(const NullBool& v) { return !v.valid; }
};
template <>
struct ColumnTraits<ImageOcrBbox> {
  static Json ToJson(const ImageOcrBbox& v) { return store::ToJson(v); }
  static bool IsZero(const ImageOcrBbox& v) { return !v.boxes.has_value(); }
};
template <>
struct ColumnTraits<Bytes> {
  static Json ToJson(const Bytes& v) { return Json(v.data); }
  static bool IsZero(const Bytes& v) { return v.data.empty(); }
};

struct ColumnDef {
  std::string name;
  std::string sql_type;  // as declared: bigserial, bigint, text, decimal, boolean, jsonb, vector(768)
  bool primary_key = false;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
};

// What the schema step needs of a table.
struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
};

// One field of a record: its column, SQL type, JSON key and type-erased accessors.
template <typename R>
struct FieldDef {
  std::string column;
  std::string sql_type;
  std::string json_key;  // empty: never written to JSON
  bool primary_key = false;
  Status (*read)(R&, const Cell&) = nullptr;
  std::optional<std::string> (*encode)(const R&) = nullptr;
  Json (*to_json)(const R&) = nullptr;
  bool (*is_zero)(const R&) = nullptr;
};

template <typename R, auto Member>
FieldDef<R> Field(std::string column, std::string sql_type, std::string json_key) {
  using T = std::remove_cvref_t<decltype(std::declval<R&>().*Member)>;
  FieldDef<R> f;
  f.column = std::move(column);
  f.sql_type = std::move(sql_type);
  f.json_key = std::move(json_key);
  f.read = [](R& r, const Cell& c) -> Status {
    // NULL in a plain number or text column (a LEFT JOIN without a match) reads as zero.
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
      if (c.null) {
        r.*Member = T{};
        return OkStatus();
      }
    }
    return ValueCodec<T>::Decode(c, &(r.*Member));
  };
  f.encode = [](const R& r) -> std::optional<std::string> { return ValueCodec<T>::Encode(r.*Member); };
  f.to_json = [](const R& r) -> Json { return ColumnTraits<T>::ToJson(r.*Member); };
  f.is_zero = [](const R& r) -> bool { return ColumnTraits<T>::IsZero(r.*Member); };
  return f;
}

// A field that is JSON only, not a column (filled by code after a query).
template <typename R, auto Member>
FieldDef<R> JsonField(std::string json_key) {
  using T = std::remove_cvref_t<decltype(std::declval<R&>().*Member)>;
  FieldDef<R> f;
  f.json_key = std::move(json_key);
  f.to_json = [](const R& r) -> Json { return ColumnTraits<T>::ToJson(r.*Member); };
  f.is_zero = [](const R& r) -> bool { return ColumnTraits<T>::IsZero(r.*Member); };
  return f;
}

// The record header every record starts with.
struct RecordHeader {
  uint64_t ID = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t DeletedAt = 0;  // never set: records are deleted for real

  uint64_t GetID() const { return ID; }
};

template <typename R>
struct RecordSchema {
  TableDef table;  // name empty for views
  std::vector<FieldDef<R>> fields;
  bool has_header = false;

  const FieldDef<R>* FindField(std::string_view column) const {
    for (const auto& f : fields) {
      if (f.column == column) return &f;
    }
    return nullptr;
  }
};

template <typename R>
std::vector<FieldDef<R>> HeaderFields() {
  static_assert(std::is_base_of_v<RecordHeader, R>, "the record must start with the RecordHeader");
  auto id = Field<R, &R::ID>("id", "bigserial", "id");
  id.primary_key = true;
  return {id, Field<R, &R::CreatedAt>("created_at", "bigint", "createdAt"),
          Field<R, &R::UpdatedAt>("updated_at", "bigint", "updatedAt"),
          Field<R, &R::DeletedAt>("deleted_at", "bigint", "")};
}

namespace internal {
template <typename R>
RecordSchema<R> BuildSchema(std::string table, std::vector<FieldDef<R>> fields,
                            std::vector<IndexDef> indexes, bool header) {
  RecordSchema<R> s;
  s.has_header = header;
  s.table.name = std::move(table);
  s.fields = std::move(fields);
  for (const auto& f : s.fields) {
    if (!f.column.empty()) s.table.columns.push_back({f.column, f.sql_type, f.primary_key});
  }
  s.table.indexes = std::move(indexes);
  return s;
}
}  // namespace internal

// A stored record: header fields and indexes (idx_<table>_id, idx_<table>_deleted_at) first.
template <typename R>
RecordSchema<R> MakeRecordSchema(std::string table, std::vector<FieldDef<R>> fields,
                                 std::vector<IndexDef> indexes) {
  std::vector<FieldDef<R>> all = HeaderFields<R>();
  for (auto& f : fields) all.push_back(std::move(f));
  std::vector<IndexDef> idx{{"idx_" + table + "_id", {"id"}},
                             {"idx_" + table + "_deleted_at", {"deleted_at"}}};
  for (auto& i : indexes) idx.push_back(std::move(i));
  return internal::BuildSchema<R>(std::move(table), std::move(all), std::move(idx), true);
}

// A query-result view: no table; `header` adds the RecordHeader fields first.
template <typename R>
RecordSchema<R> MakeViewSchema(std::vector<FieldDef<R>> fields, bool header) {
  std::vector<FieldDef<R>> all;
  if constexpr (std::is_base_of_v<RecordHeader, R>) {
    if (header) all = HeaderFields<R>();
  }
  for (auto& f : fields) all.push_back(std::move(f));
  return internal::BuildSchema<R>("", std::move(all), {}, header);
}

// Reads the fields whose columns the result has (by name); other fields keep their values.
template <typename R>
Status ReadRecord(const Rows& rows, int row, R* out) {
  for (const auto& f : R::Schema().fields) {
    if (f.column.empty()) continue;
    int c = rows.ColumnIndex(f.column);
    if (c < 0) continue;
    if (Status s = f.read(*out, rows.At(row, c)); !s.ok()) {
      return Error("cannot read column " + f.column + ": " + s.error().message());
    }
  }
  return OkStatus();
}

// Reads all fields in order from the columns starting at `first` (for joins whose tables share
// column names, such as "SELECT a.*, b.*").
template <typename R>
Status ReadRecordAt(const Rows& rows, int row, int first, R* out) {
  int c = first;
  for (const auto& f : R::Schema().fields) {
    if (f.column.empty()) continue;
    if (c < 0 || c >= rows.columns()) return Error("result has too few columns for the record");
    if (Status s = f.read(*out, rows.At(row, c)); !s.ok()) {
      return Error("cannot read column " + f.column + ": " + s.error().message());
    }
    ++c;
  }
  return OkStatus();
}

template <typename R>
Result<std::vector<R>> ReadRecords(const Rows& rows, size_t reserve = 0) {
  std::vector<R> out;
  out.reserve(std::max<size_t>(reserve, static_cast<size_t>(rows.size())));
  for (int i = 0; i < rows.size(); ++i) {
    R r{};
    if (Status s = ReadRecord(rows, i, &r); !s.ok()) return s.error();
    out.push_back(std::move(r));
  }
  return out;
}

// The JSON object of a record: keys in field order, fields without a JSON key left out.
template <typename R>
Json RecordJson(const R& r) {
  Json j = Json::object();
  for (const auto& f : R::Schema().fields) {
    if (f.json_key.empty()) continue;
    j[f.json_key] = f.to_json(r);
  }
  return j;
}

// The schema step for one table.
Status AutoMigrate(const Querier& q, const TableDef& table);

template <typename R>
Status AutoMigrate(const Querier& q) {
  return AutoMigrate(q, R::Schema().table);
}

// The type as PostgreSQL's format_type() prints it ("decimal" -> "numeric", "bigserial" ->
// "bigint", "varchar(255)" -> "character varying(255)").
std::string CanonicalType(std::string_view declared);

}  // namespace semsearch::store

// Every stored record with its table, columns, indexes and JSON form, the query-result views, and
// the four extension lists. Each type has `static const RecordSchema<T>& Schema()` (schema.h);
// write JSON with RecordJson(record) (or the record's ToJson()), read rows with ReadRecord.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/column_types.h"
#include "store/schema.h"

namespace semsearch::store {

// The embedding state of a file: "pending", "processing", "finish", "failed", "not_supported".
using FileEmbeddingStatus = std::string;
inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusProcessing = "processing";
inline constexpr const char* kStatusFinish = "finish";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusNotSupported = "not_supported";

// Extension lists, with the dot, lower case; used whole, duplicates included.
extern const std::vector<std::string> VideoExtensions;   // 10
extern const std::vector<std::string> ImageExtensions;   // 13
extern const std::vector<std::string> OfficeExtensions;  // 20
extern const std::vector<std::string> TextExtensions;    // 30 (".csv" and ".xml" twice)

// One catalogued file of one user.
struct FileMetadata : RecordHeader {
  std::string UID;
  std::string Path;  // relative to the owner's home directory
  std::string Name;
  std::string Mime;
  int64_t Size = 0;
  int64_t ModifyTime = 0;
  std::string Sha256;
  std::string Ext;  // ".pdf"; empty when none

  static const RecordSchema<FileMetadata>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct FileAddition : RecordHeader {
  int64_t FileID = 0;
  NullBool ScanPDF;
  std::string TextEncode;

  static const RecordSchema<FileAddition>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct FileEmbedding : RecordHeader {
  int64_t FileID = 0;
  FileEmbeddingStatus Status;
  std::optional<std::string> Error;
  int64_t BeginTime = 0;
  int64_t EndTime = 0;

  static const RecordSchema<FileEmbedding>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct FileSystemBtrfs : RecordHeader {
  std::string UID;
  Bytes BtrfsToken;  // never written to JSON

  static const RecordSchema<FileSystemBtrfs>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct Bgem3Embedding : RecordHeader {
  int64_t FileID = 0;
  std::string UID;
  int64_t TextChunkIndex = 0;
  std::string TextChunkText;
  int64_t PageIdx = 0;
  std::vector<float> Embedding;  // vector(1024)

  static const RecordSchema<Bgem3Embedding>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct ImageEmbeddingV3 : RecordHeader {
  int64_t FileID = 0;
  std::string UID;
  std::vector<float> Embedding;  // vector(768)

  static const RecordSchema<ImageEmbeddingV3>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct ImageOcr : RecordHeader {
  int64_t FileID = 0;
  std::string UID;
  std::string Text;
  double Confidence = 0;
  ImageOcrBbox Bbox;

  static const RecordSchema<ImageOcr>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct VideoKeyframeEmbeddingV3 : RecordHeader {
  int64_t FileID = 0;
  std::string UID;
  std::string Second;
  std::vector<float> Embedding;  // vector(768)

  static const RecordSchema<VideoKeyframeEmbeddingV3>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct VideoKeyframeCaptionEmbeddingV3 : RecordHeader {
  int64_t FileID = 0;
  std::string UID;
  std::string Text;  // JSON key "caption"
  std::string Second;
  std::vector<float> Embedding;  // vector(1024)

  static const RecordSchema<VideoKeyframeCaptionEmbeddingV3>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct VideoSubtitleEmbeddingV3 : RecordHeader {
  int64_t FileID = 0;
  std::string UID;
  std::string Text;
  double StartSecond = 0;
  double EndSecond = 0;
  std::vector<float> Embedding;  // vector(1024)

  static const RecordSchema<VideoSubtitleEmbeddingV3>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

// The tables whose rows belong to one catalogued file. Deleting a file clears them in this
// order: its additions and its embedding state first, then the rows each kind of file derives.
using FileStateRecords = std::tuple<FileAddition, FileEmbedding>;
using FileDerivedRecords =
    std::tuple<Bgem3Embedding, VideoKeyframeEmbeddingV3, VideoSubtitleEmbeddingV3,
               VideoKeyframeCaptionEmbeddingV3, ImageEmbeddingV3, ImageOcr>;

// ---- Query-result views (never tables).

struct ViewBgem3Embedding : RecordHeader {
  int64_t FileID = 0;
  int64_t TextChunkIndex = 0;
  std::string TextChunkText;
  int64_t PageIdx = 0;
  float Score = 0;
  float RerankScore = 0;

  static const RecordSchema<ViewBgem3Embedding>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct ViewBgem3EmbeddingGroup : RecordHeader {
  int64_t FileID = 0;
  int64_t Total = 0;
  Int64Array TextChunkIndexs;
  StringArray TextChunkTexts;
  Int64Array PageIdxs;
  Float32Array Scores;

  int64_t GetFileId() const { return FileID; }
  int64_t GetTotal() const { return Total; }
  static const RecordSchema<ViewBgem3EmbeddingGroup>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct ViewImageEmbedding : RecordHeader {
  int64_t FileID = 0;
  int64_t Total = 0;
  float Score = 0;

  int64_t GetFileId() const { return FileID; }
  int64_t GetTotal() const { return Total; }
  static const RecordSchema<ViewImageEmbedding>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct ViewImageOcr : RecordHeader {
  int64_t FileID = 0;
  std::string Text;
  double Confidence = 0;

  int64_t GetFileId() const { return FileID; }
  int64_t GetTotal() const { return 100; }  // no total column
  static const RecordSchema<ViewImageOcr>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct ViewVideoKeyframeEmbedding : RecordHeader {
  int64_t FileID = 0;
  std::string Second;
  float Score = 0;
  std::optional<std::vector<std::string>> ThumbnailUrls;  // not a column; null when absent

  static const RecordSchema<ViewVideoKeyframeEmbedding>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct ViewVideoKeyframeEmbeddingGroup : RecordHeader {
  int64_t Total = 0;
  int64_t FileID = 0;
  StringArray Seconds;
  Float32Array Scores;
  std::optional<std::vector<std::vector<std::string>>> ThumbnailUrls;  // not a column

  int64_t GetFileId() const { return FileID; }
  int64_t GetTotal() const { return Total; }
  static const RecordSchema<ViewVideoKeyframeEmbeddingGroup>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct ViewVideoSubtitleEmbedding : RecordHeader {
  int64_t FileID = 0;
  std::string Text;
  double StartSecond = 0;
  double EndSecond = 0;
  float Score = 0;
  std::optional<std::vector<std::string>> ThumbnailUrls;  // not a column

  static const RecordSchema<ViewVideoSubtitleEmbedding>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

struct ViewVideoSubtitleEmbeddingGroup : RecordHeader {
  int64_t Total = 0;
  int64_t FileID = 0;
  StringArray Texts;
  Float64Array StartSeconds;
  Float64Array EndSeconds;
  Float32Array Scores;
  std::optional<std::vector<std::vector<std::string>>> ThumbnailUrls;  // not a column

  int64_t GetFileId() const { return FileID; }
  int64_t GetTotal() const { return Total; }
  static const RecordSchema<ViewVideoSubtitleEmbeddingGroup>& Schema();
  Json ToJson() const { return RecordJson(*this); }
};

// A status record with its file record. Read it from "SELECT file_metadata.*, file_embeddings.*"
// with ReadFrom (the columns of the two tables share names and are told apart by position).
struct ViewFileMetadataAndFileEmbeddings {
  FileEmbedding FileEmbeddings;
  FileMetadata FileMetadataRecord;

  // The two records' columns start at the given positions of the row.
  Status ReadFrom(const Rows& rows, int row, int metadata_first_column,
                  int embedding_first_column);
  Json ToJson() const;
};

}  // namespace semsearch::store

/*
 * Builds the schema of every stored record and query-result view: for each member, its column
 * name, SQL type and JSON key, and for stored records also the table name and indexes. Each
 * Schema() builds its RecordSchema once, in a function-local static set up on the first call, and
 * returns a reference to it, so the generic record operations can call it for every statement.
 * Views go through MakeViewSchema with no table or indexes, and JsonField adds members that exist
 * only in JSON. ViewFileMetadataAndFileEmbeddings combines two stored records read from one joined
 * row. The four extension lists are plain constant data.
 */
#include "store/records.h"

namespace semsearch::store {

// Each list is a namespace-scope const vector built during static initialisation, before main
// runs; entries are lower case with the leading dot.
const std::vector<std::string> VideoExtensions = {".mp4", ".mov", ".avi", ".wmv",  ".flv",
                                                  ".mkv", ".webm", ".mpeg", ".mpg", ".m4v"};
const std::vector<std::string> ImageExtensions = {".jpg", ".jpeg", ".png", ".gif", ".bmp",
                                                  ".tiff", ".tif", ".webp", ".svg", ".ico",
                                                  ".heic", ".raw", ".jfif"};
const std::vector<std::string> OfficeExtensions = {
    ".doc", ".docm", ".docx", ".dot", ".dotx", ".fodp", ".fods",  ".fodt", ".hwp", ".key",
    ".numbers", ".odp", ".ods", ".odt", ".pages", ".pdf", ".ppt", ".pptm", ".pptx", ".rtf"};
// Besides its own repeated entries, this list shares ".rtf" with OfficeExtensions, so an .rtf name
// is in both lists.
const std::vector<std::string> TextExtensions = {
    ".csv", ".xml", ".mobi", ".epub", ".txt",  ".md",  ".markdown", ".log", ".cfg", ".conf",
    ".config", ".ini", ".json", ".xml", ".yaml", ".yml", ".csv", ".rst", ".tex", ".asc",
    ".srt", ".sub", ".rtf", ".properties", ".html", ".htm", ".css", ".js", ".sh", ".bat"};

// Builds one Field bound to a member pointer of R from its column name, SQL column type and JSON
// key. The binary token and the embedding vectors pass an empty JSON key. The macro is undefined
// after the last schema, so the short name stays inside this file.
#define SEMSEARCH_FIELD(R, member, column, type, json) Field<R, &R::member>(column, type, json)

// The only index is a two-column one on uid followed by path; Size and ModifyTime are bigint
// columns for the int64_t members.
const RecordSchema<FileMetadata>& FileMetadata::Schema() {
  using R = FileMetadata;
  // Built on the first call only; C++ runs this initialisation exactly once even when threads race
  // on the first call, and every later call returns the same object.
  static const auto s = MakeRecordSchema<R>(
      "file_metadata",
      {SEMSEARCH_FIELD(R, UID, "uid", "text", "uid"),
       SEMSEARCH_FIELD(R, Path, "path", "text", "path"),
       SEMSEARCH_FIELD(R, Name, "name", "text", "name"),
       SEMSEARCH_FIELD(R, Mime, "mime", "text", "mime"),
       SEMSEARCH_FIELD(R, Size, "size", "bigint", "size"),
       SEMSEARCH_FIELD(R, ModifyTime, "modify_time", "bigint", "modifyTime"),
       SEMSEARCH_FIELD(R, Sha256, "sha256", "text", "sha256"),
       SEMSEARCH_FIELD(R, Ext, "ext", "text", "ext")},
      {{"idx_file_metadata_uid_path", {"uid", "path"}}});
  return s;
}

// ScanPDF is a NullBool in a boolean column: an absent value counts as empty, so Update leaves the
// column alone, while a present false is non-empty and is written.
const RecordSchema<FileAddition>& FileAddition::Schema() {
  using R = FileAddition;
  static const auto s = MakeRecordSchema<R>(
      "file_additions",
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, ScanPDF, "scan_pdf", "boolean", "scanPDF"),
       SEMSEARCH_FIELD(R, TextEncode, "text_encode", "text", "textEncode")},
      {{"idx_file_additions_file_id", {"file_id"}}});
  return s;
}

// Error is an optional text column: absent is stored as NULL and skipped by Update, while a
// present empty string is stored as ''. Status and file_id each get a separate single-column
// index.
const RecordSchema<FileEmbedding>& FileEmbedding::Schema() {
  using R = FileEmbedding;
  static const auto s = MakeRecordSchema<R>(
      "file_embeddings",
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, Status, "status", "text", "status"),
       SEMSEARCH_FIELD(R, Error, "error", "text", "error"),
       SEMSEARCH_FIELD(R, BeginTime, "begin_time", "bigint", "beginTime"),
       SEMSEARCH_FIELD(R, EndTime, "end_time", "bigint", "endTime")},
      {{"idx_file_embeddings_file_id", {"file_id"}}, {"idx_file_embeddings_status", {"status"}}});
  return s;
}

// The token column is bytea and holds the raw Bytes value.
const RecordSchema<FileSystemBtrfs>& FileSystemBtrfs::Schema() {
  using R = FileSystemBtrfs;
  static const auto s = MakeRecordSchema<R>(
      "file_system_btrfs",
      {SEMSEARCH_FIELD(R, UID, "uid", "text", "uid"),
       SEMSEARCH_FIELD(R, BtrfsToken, "btrfs_token", "bytea", "")},
      {{"idx_file_system_btrfs_uid", {"uid"}}});
  return s;
}

// vector(1024) fixes the dimension in the database, so an Embedding of any other length is
// rejected on insert; the batch test fills exactly 1024 values for that reason.
const RecordSchema<Bgem3Embedding>& Bgem3Embedding::Schema() {
  using R = Bgem3Embedding;
  static const auto s = MakeRecordSchema<R>(
      "bgem3_embeddings",
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, UID, "uid", "text", "uid"),
       SEMSEARCH_FIELD(R, TextChunkIndex, "text_chunk_index", "bigint", "text_chunkIndex"),
       SEMSEARCH_FIELD(R, TextChunkText, "text_chunk_text", "text", "text_chunkText"),
       SEMSEARCH_FIELD(R, PageIdx, "page_idx", "bigint", "page_idx"),
       SEMSEARCH_FIELD(R, Embedding, "embedding", "vector(1024)", "")},
      {{"idx_bgem3_embeddings_file_id", {"file_id"}}, {"idx_bgem3_embeddings_uid", {"uid"}}});
  return s;
}

// Image embeddings use 768 dimensions, unlike the 1024 of the text chunk table.
const RecordSchema<ImageEmbeddingV3>& ImageEmbeddingV3::Schema() {
  using R = ImageEmbeddingV3;
  static const auto s = MakeRecordSchema<R>(
      "image_embedding_v3",
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, UID, "uid", "text", "uid"),
       SEMSEARCH_FIELD(R, Embedding, "embedding", "vector(768)", "")},
      {{"idx_image_embedding_v3_file_id", {"file_id"}}, {"idx_image_embedding_v3_uid", {"uid"}}});
  return s;
}

// Confidence is a double kept in a decimal column, and Bbox is stored as jsonb under the
// capitalised JSON key "Bbox".
const RecordSchema<ImageOcr>& ImageOcr::Schema() {
  using R = ImageOcr;
  // These index names do not follow the table name; they are fixed.
  static const auto s = MakeRecordSchema<R>(
      "image_ocrs",
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, UID, "uid", "text", "uid"),
       SEMSEARCH_FIELD(R, Text, "text", "text", "text"),
       SEMSEARCH_FIELD(R, Confidence, "confidence", "decimal", "confidence"),
       SEMSEARCH_FIELD(R, Bbox, "bbox", "jsonb", "Bbox")},
      {{"idx_image_ocr_embeddings_file_id", {"file_id"}},
       {"idx_image_ocr_embeddings_uid", {"uid"}}});
  return s;
}

// Second is stored as text, not as a number; this table keeps 768-dimension vectors, while the
// caption table below uses 1024.
const RecordSchema<VideoKeyframeEmbeddingV3>& VideoKeyframeEmbeddingV3::Schema() {
  using R = VideoKeyframeEmbeddingV3;
  static const auto s = MakeRecordSchema<R>(
      "video_keyframe_embedding_v3",
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, UID, "uid", "text", "uid"),
       SEMSEARCH_FIELD(R, Second, "second", "text", "second"),
       SEMSEARCH_FIELD(R, Embedding, "embedding", "vector(768)", "")},
      {{"idx_video_keyframe_embedding_v3_file_id", {"file_id"}},
       {"idx_video_keyframe_embedding_v3_uid", {"uid"}}});
  return s;
}

const RecordSchema<VideoKeyframeCaptionEmbeddingV3>& VideoKeyframeCaptionEmbeddingV3::Schema() {
  using R = VideoKeyframeCaptionEmbeddingV3;
  // The first two index names are the key-frame table's: that table is created first and holds
  // them, so they are skipped here. The caption table gets its own indexes under its own names,
  // so that lookups and deletions by file_id or uid do not scan it.
  static const auto s = MakeRecordSchema<R>(
      "video_keyframe_caption_embedding_v3",
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, UID, "uid", "text", "uid"),
       SEMSEARCH_FIELD(R, Text, "text", "text", "caption"),
       SEMSEARCH_FIELD(R, Second, "second", "text", "second"),
       SEMSEARCH_FIELD(R, Embedding, "embedding", "vector(1024)", "")},
      {{"idx_video_keyframe_embedding_v3_file_id", {"file_id"}},
       {"idx_video_keyframe_embedding_v3_uid", {"uid"}},
       {"idx_video_keyframe_caption_embedding_v3_file_id", {"file_id"}},
       {"idx_video_keyframe_caption_embedding_v3_uid", {"uid"}}});
  return s;
}

// StartSecond and EndSecond are doubles in decimal columns; the JSON keys here are startSecond and
// endSecond, while ViewVideoSubtitleEmbedding writes start_second and end_second for the same
// values.
const RecordSchema<VideoSubtitleEmbeddingV3>& VideoSubtitleEmbeddingV3::Schema() {
  using R = VideoSubtitleEmbeddingV3;
  static const auto s = MakeRecordSchema<R>(
      "video_subtitle_embedding_v3",
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, UID, "uid", "text", "uid"),
       SEMSEARCH_FIELD(R, Text, "text", "text", "text"),
       SEMSEARCH_FIELD(R, StartSecond, "start_second", "decimal", "startSecond"),
       SEMSEARCH_FIELD(R, EndSecond, "end_second", "decimal", "endSecond"),
       SEMSEARCH_FIELD(R, Embedding, "embedding", "vector(1024)", "")},
      {{"idx_video_subtitle_embedding_v3_file_id", {"file_id"}},
       {"idx_video_subtitle_embedding_v3_uid", {"uid"}}});
  return s;
}

// ---- Views. Column types only matter for reading; they are never created.

const RecordSchema<ViewBgem3Embedding>& ViewBgem3Embedding::Schema() {
  using R = ViewBgem3Embedding;
  // No table name or index list is passed, only the fields and a trailing true that every view
  // passes alike.
  static const auto s = MakeViewSchema<R>(
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, TextChunkIndex, "text_chunk_index", "bigint", "text_chunkIndex"),
       SEMSEARCH_FIELD(R, TextChunkText, "text_chunk_text", "text", "text_chunkText"),
       SEMSEARCH_FIELD(R, PageIdx, "page_idx", "bigint", "page_idx"),
       SEMSEARCH_FIELD(R, Score, "score", "real", "score"),
       SEMSEARCH_FIELD(R, RerankScore, "rerank_score", "real", "rerank_score")},
      true);
  return s;
}

const RecordSchema<ViewBgem3EmbeddingGroup>& ViewBgem3EmbeddingGroup::Schema() {
  using R = ViewBgem3EmbeddingGroup;
  // The plural columns are SQL arrays (bigint[], text[], real[]) read into the Int64Array,
  // StringArray and Float32Array members.
  static const auto s = MakeViewSchema<R>(
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, Total, "total", "bigint", "total"),
       SEMSEARCH_FIELD(R, TextChunkIndexs, "text_chunk_indexs", "bigint[]", "text_chunkIndexs"),
       SEMSEARCH_FIELD(R, TextChunkTexts, "text_chunk_texts", "text[]", "text_chunkTexts"),
       SEMSEARCH_FIELD(R, PageIdxs, "page_idxs", "bigint[]", "page_idxs"),
       SEMSEARCH_FIELD(R, Scores, "scores", "real[]", "scores")},
      true);
  return s;
}

const RecordSchema<ViewImageEmbedding>& ViewImageEmbedding::Schema() {
  using R = ViewImageEmbedding;
  static const auto s = MakeViewSchema<R>(
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, Total, "total", "bigint", "total"),
       SEMSEARCH_FIELD(R, Score, "score", "real", "score")},
      true);
  return s;
}

const RecordSchema<ViewImageOcr>& ViewImageOcr::Schema() {
  using R = ViewImageOcr;
  static const auto s = MakeViewSchema<R>(
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, Text, "text", "text", "text"),
       SEMSEARCH_FIELD(R, Confidence, "confidence", "decimal", "confidence")},
      true);
  return s;
}

const RecordSchema<ViewVideoKeyframeEmbedding>& ViewVideoKeyframeEmbedding::Schema() {
  using R = ViewVideoKeyframeEmbedding;
  // JsonField takes only the JSON key, with no column name or SQL type.
  static const auto s = MakeViewSchema<R>(
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, Second, "second", "text", "second"),
       SEMSEARCH_FIELD(R, Score, "score", "real", "score"),
       JsonField<R, &R::ThumbnailUrls>("thumbnail_urls")},
      true);
  return s;
}

const RecordSchema<ViewVideoKeyframeEmbeddingGroup>& ViewVideoKeyframeEmbeddingGroup::Schema() {
  using R = ViewVideoKeyframeEmbeddingGroup;
  static const auto s = MakeViewSchema<R>(
      {SEMSEARCH_FIELD(R, Total, "total", "bigint", "total"),
       SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, Seconds, "seconds", "text[]", "seconds"),
       SEMSEARCH_FIELD(R, Scores, "scores", "real[]", "scores"),
       JsonField<R, &R::ThumbnailUrls>("thumbnail_urls")},
      true);
  return s;
}

const RecordSchema<ViewVideoSubtitleEmbedding>& ViewVideoSubtitleEmbedding::Schema() {
  using R = ViewVideoSubtitleEmbedding;
  static const auto s = MakeViewSchema<R>(
      {SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, Text, "text", "text", "text"),
       SEMSEARCH_FIELD(R, StartSecond, "start_second", "decimal", "start_second"),
       SEMSEARCH_FIELD(R, EndSecond, "end_second", "decimal", "end_second"),
       SEMSEARCH_FIELD(R, Score, "score", "real", "score"),
       JsonField<R, &R::ThumbnailUrls>("thumbnail_urls")},
      true);
  return s;
}

const RecordSchema<ViewVideoSubtitleEmbeddingGroup>& ViewVideoSubtitleEmbeddingGroup::Schema() {
  using R = ViewVideoSubtitleEmbeddingGroup;
  // StartSeconds and EndSeconds are decimal[] columns read into Float64Array members.
  static const auto s = MakeViewSchema<R>(
      {SEMSEARCH_FIELD(R, Total, "total", "bigint", "total"),
       SEMSEARCH_FIELD(R, FileID, "file_id", "bigint", "fileId"),
       SEMSEARCH_FIELD(R, Texts, "texts", "text[]", "texts"),
       SEMSEARCH_FIELD(R, StartSeconds, "start_seconds", "decimal[]", "start_seconds"),
       SEMSEARCH_FIELD(R, EndSeconds, "end_seconds", "decimal[]", "end_seconds"),
       SEMSEARCH_FIELD(R, Scores, "scores", "real[]", "scores"),
       JsonField<R, &R::ThumbnailUrls>("thumbnail_urls")},
      true);
  return s;
}

#undef SEMSEARCH_FIELD

// Reads the embedding record first, then the metadata record, each starting at its own first
// column of the same row. The first failure is returned; if the metadata read fails,
// FileEmbeddings has already been filled. For "SELECT file_metadata.*, file_embeddings.*" with k
// metadata columns, pass 0 and k.
Status ViewFileMetadataAndFileEmbeddings::ReadFrom(const Rows& rows, int row,
                                                   int metadata_first_column,
                                                   int embedding_first_column) {
  if (Status s = ReadRecordAt(rows, row, embedding_first_column, &FileEmbeddings); !s.ok()) return s;
  return ReadRecordAt(rows, row, metadata_first_column, &FileMetadataRecord);
}

// Nests each record's own JSON under its own key instead of merging them, since the two records
// have columns with the same names.
Json ViewFileMetadataAndFileEmbeddings::ToJson() const {
  Json j = Json::object();
  j["file_embeddings"] = FileEmbeddings.ToJson();
  j["file_metadata"] = FileMetadataRecord.ToJson();
  return j;
}

}  // namespace semsearch::store

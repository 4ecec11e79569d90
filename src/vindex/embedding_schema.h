// The embedding tables at start-up: their shapes, their one-off data repairs (each run once per
// database, recorded in `migrations`), and their DiskANN indexes, which are built or warmed in the
// background by the index manager.
//
//   auto pgm = vindex::NewPGIndexManager(db.WithInfoLogging());
//   pgm->PgSystemConfig();
//   ...
//   if (Status s = vindex::InitEmbeddingSchema(db, *pgm); !s.ok()) abort...
#pragma once

#include "core/result.h"
#include "store/db.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::vindex {

// Table and index names of the five DiskANN indexes.
inline constexpr const char* kBgem3Table = "bgem3_embeddings";
inline constexpr const char* kBgem3Index = "bgem3_embedding_diskann_idx_v3";
inline constexpr const char* kBgem3RetiredIndex = "bgem3_embedding_diskann_idx_v2";
inline constexpr const char* kImageTable = "image_embedding_v3";
inline constexpr const char* kImageIndex = "image_embedding_v3_diskann";
inline constexpr const char* kKeyframeTable = "video_keyframe_embedding_v3";
inline constexpr const char* kKeyframeIndex = "video_keyframe_embedding_v3_diskann";
inline constexpr const char* kSubtitleTable = "video_subtitle_embedding_v3";
inline constexpr const char* kSubtitleIndex = "video_subtitle_embedding_v3_diskann";
inline constexpr const char* kCaptionTable = "video_keyframe_caption_embedding_v3";
inline constexpr const char* kCaptionIndex = "video_keyframe_caption_embedding_v3_diskann";

// bgem3_embeddings; migrations "text_202508211618" and "text_20250801105035"; drops the retired
// index and ensures bgem3_embedding_diskann_idx_v3.
Status InitBgem3Embedding(const store::Db& db, PgIndexManager& pgm);

// The key-frame, subtitle and caption tables; migration "video_20250703160635"; ensures their
// three indexes.
Status InitVideoRAGEmbedding(const store::Db& db, PgIndexManager& pgm);

// image_embedding_v3 and image_ocrs; migration "image_20250731174035"; ensures
// image_embedding_v3_diskann.
Status InitImageRAGEmbedding(const store::Db& db, PgIndexManager& pgm);

// The three steps above in order, each on a view of `db` that logs every statement. The first
// error is returned.
Status InitEmbeddingSchema(const store::Db& db, PgIndexManager& pgm);

// Starts background rebuilds of the three video indexes and returns at once.
void RebuildVideoRagIndex(PgIndexManager& pgm);

}  // namespace semsearch::vindex

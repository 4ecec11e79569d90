// Which video a frame directory of the video-RAG cache belongs to. A directory is named by the
// MD5 of the video's full path, which anyone can compute, so the frame route serves a directory
// only to the owner of a catalogued video with that digest. The table video_frame_keys maps each
// digest handed out in a search reply (and, once, every video catalogued before the table
// existed) to the video's catalogue id; ownership is then one primary-key probe and one id probe.
//
//   InitVideoFrameKeys(db, settings.user_home_dir);            // schema step at start
//   RecordFrameKey(db, digest, file_id);                       // when frame addresses are made
//   auto owned = OwnsFrameDirectory(db, uid, digest);          // in the frame route
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "store/db.h"

namespace semsearch::search {

// Creates the table and, once per database, records the digests of the videos already
// catalogued (in batches of ids).
Status InitVideoFrameKeys(const store::Db& db, const std::string& user_home_dir);

// Maps `digest` to `file_id` (a later video at the same path replaces an earlier one).
Status RecordFrameKey(const store::Db& db, const std::string& digest, int64_t file_id);

// True when `digest` belongs to a video that `uid` has in the catalogue now.
Result<bool> OwnsFrameDirectory(const store::Db& db, const std::string& uid,
                                const std::string& digest);

}  // namespace semsearch::search

// Frame images that the video-RAG service leaves in its cache directory: finding the frames of a
// video by time range, and serving them under /thumbnail/image/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/strings.h"
#include "http/router.h"
#include "store/db.h"

namespace semsearch::search {

struct ThumbnailRange {
  double Start = 0;
  double End = 0;
};

// The range of a keyframe at `second`: the whole second that holds it, so that a keyframe at 12
// looks at second 12 just as one at 12.5 does.
ThumbnailRange KeyframeRange(double second);

// For each range, the addresses ("/thumbnail/image/<md5 of the video path>/frame_S_M.jpg") of the
// frames of the first second found in [floor(Start), ceil(End)) shifted by 0, 1, 2, 4, ... 32
// seconds; an empty list when none. A missing catalogue record or frame directory is an error.
Result<std::vector<std::vector<std::string>>> GetThumbnailUrlByRange(
    const store::Db& db, const std::string& homedir, int64_t file_id,
    const std::vector<ThumbnailRange>& ranges, const std::string& videorag_cache_dir);

// GET /image/*path in the /thumbnail group: the frame file below `videorag_cache_dir`, for the
// owner of the video whose digest directory it is in (frame_keys.h); 404 for anyone else.
void RegisterThumbnail(http::RouteGroup& thumbnail_group, store::Db db,
                       std::string videorag_cache_dir);

}  // namespace semsearch::search

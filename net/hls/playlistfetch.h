#pragma once
// One HLS playlist downloaded and parsed: by the HLS open and by every refresh of
// a live playlist. Plugin media send their headers and have their redirects
// followed here, at most five. Blocking on the caller's thread; no state.
#include <cstdint>
#include <string>

#include "net/fetch.h"
#include "net/hls/m3u8.h"

struct PlaylistFetchResult {
    HlsPlaylist playlist;  // meaningful only when error is empty
    std::string error;     // empty on success
    std::string finalUrl;  // where the last request ended; empty without an answer
    int32_t status = 0;    // HTTP status of the last answer (also when its body passed the cap); 0 without one
};

inline constexpr uint64_t kPlaylistFetchCap = 1048576;
inline constexpr int kPlaylistRedirects = 5;

PlaylistFetchResult fetchPlaylist(const std::string& url, int32_t timeoutMs, bool pluginMedia,
                                  const net::HeaderList& headers);

// The HLS client's wait before the next attempt after that many failures in a
// row: the retry ladder of the HTTP sources.
int32_t hlsRetryDelayMs(uint32_t failures);

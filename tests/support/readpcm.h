#pragma once
// Reading a container reader's PCM through miniaudio's data-source calls, as
// the pipeline reads it. Header-only: the reader tests link the readers.
#include <miniaudio.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "containers/common/datasource.h"

namespace testutil {

// Reads up to maxFrames frames (all when 0) in pieces of `chunk` frames
// through ma_data_source_read_pcm_frames; stops at the first read that
// delivers nothing. last receives that read's result.
inline std::vector<float> readPcm(containers::DataSource& reader, uint64_t maxFrames = 0, uint64_t chunk = 4096,
                                  ma_result* last = nullptr) {
    const uint32_t ch = reader.channels();
    std::vector<float> out;
    std::vector<float> buf(chunk * ch);
    ma_result result = MA_SUCCESS;
    while (ch > 0 && (maxFrames == 0 || out.size() / ch < maxFrames)) {
        uint64_t want = chunk;
        if (maxFrames != 0) want = std::min<uint64_t>(chunk, maxFrames - out.size() / ch);
        ma_uint64 got = 0;
        result = ma_data_source_read_pcm_frames(reader.dataSource(), buf.data(), want, &got);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * ch));
        if (got == 0) break;
    }
    if (last != nullptr) *last = result;
    return out;
}

// The frames of interleaved PCM from frame `from` on.
inline std::vector<float> framesFrom(const std::vector<float>& pcm, uint32_t channels, uint64_t from) {
    const uint64_t at = std::min<uint64_t>(from * channels, pcm.size());
    return std::vector<float>(pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.end());
}

// One read of up to `frames` frames (at most 4096): its result, and the frames in got.
inline ma_result readOnce(containers::DataSource& reader, uint64_t frames, uint64_t& got) {
    std::vector<float> buf(std::min<uint64_t>(frames, 4096) * std::max<uint32_t>(reader.channels(), 1));
    ma_uint64 n = 0;
    const ma_result result =
        ma_data_source_read_pcm_frames(reader.dataSource(), buf.data(), std::min<uint64_t>(frames, 4096), &n);
    got = n;
    return result;
}

// The frame the next read delivers, as miniaudio asks for it.
inline uint64_t cursorOf(containers::DataSource& reader) {
    ma_uint64 cursor = 0;
    ma_data_source_get_cursor_in_pcm_frames(reader.dataSource(), &cursor);
    return cursor;
}

}  // namespace testutil

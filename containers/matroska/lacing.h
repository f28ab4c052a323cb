#pragma once
// Splitting the data of one SimpleBlock or Block into its frames: no lacing,
// Xiph, fixed-size and EBML lacing. A pure function over the block's bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mkv {

// The lacing kinds of a block's flags byte (bits 2-1).
inline constexpr int kNoLacing = 0;
inline constexpr int kXiphLacing = 1;
inline constexpr int kFixedLacing = 2;
inline constexpr int kEbmlLacing = 3;

// One frame of a block: offset and length within the bytes given to splitLacedFrames.
struct FrameSpan {
    size_t offset = 0;
    size_t size = 0;
};

// The frames of the data that follows a block's flags byte, in order, for the
// lacing kind. Lost frames (no lace count, sizes that run past the block) are
// left out; frames is replaced.
void splitLacedFrames(const uint8_t* data, size_t size, int lacing, std::vector<FrameSpan>& frames);

}  // namespace mkv

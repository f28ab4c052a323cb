#pragma once
// Media fixtures made by ffmpeg at test time into the build tree.
#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// Path of the fixture `name` under the build tree's "fixtures" folder, made on
// first use by `ffmpeg -nostdin -y <ffmpegArgs> <path>` (the output format
// follows the name's extension unless the arguments give -f). Tests that run in
// parallel may ask for the same fixture: each makes it under a private name and
// renames it into place, so a reader never sees a half-written file. Throws
// std::runtime_error when ffmpeg fails.
std::string mediaFixture(const std::string& name, const std::string& ffmpegArgs);

// The packets of the first audio stream of a raw elementary-stream file (ADTS,
// LOAS, MP3, AC-3, E-AC-3, FLAC) as ffmpeg's parser splits them, cut from the
// file's own bytes. The packets end the file; what precedes them (a FLAC header)
// is left out. Throws when the packet sizes do not fit the file.
std::vector<std::string> mediaPackets(const std::string& path);

// ffmpeg's own decode of a file's first audio stream: interleaved 32-bit floats.
std::vector<float> ffmpegDecodeFloat(const std::string& path);

// A 3 s stereo 48 kHz FLAC of two tones made by ffmpeg, damaged by a fixed
// recipe (the same bytes every time) as a plugin might serve it: 8 KiB
// overwritten with zeros from a quarter of the file on, or 300 bytes of a
// fixed pseudo-random sequence scattered past the first 8 KiB (the header and
// its padding stay whole). The path of the damaged file among the fixtures.
enum class FlacDamage { zeroedStretch, scatteredBytes };
std::string damagedFlacFixture(FlacDamage damage);

// Peak absolute sample value of samples [from, to), in dBFS (-inf for silence).
double peakDbfs(const std::vector<float>& interleaved, size_t from = 0, size_t to = SIZE_MAX);

}  // namespace testutil

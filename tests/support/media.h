#pragma once
// Media fixtures made by ffmpeg at test time into the build tree.
#include <string>

namespace testutil {

// Path of the fixture `name` under the build tree's "fixtures" folder, made on
// first use by `ffmpeg -nostdin -y <ffmpegArgs> <path>` (the output format
// follows the name's extension unless the arguments give -f). Tests that run in
// parallel may ask for the same fixture: each makes it under a private name and
// renames it into place, so a reader never sees a half-written file. Throws
// std::runtime_error when ffmpeg fails.
std::string mediaFixture(const std::string& name, const std::string& ffmpegArgs);

}  // namespace testutil

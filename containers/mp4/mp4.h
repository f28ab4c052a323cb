#pragma once
// The MP4 reader's pipeline queries.
#include <string>

// The video duration in seconds of a local MP4 file with no sound track; 0
// for anything else.
double mp4VideoOnlyDurationUtf8(const std::string& address);

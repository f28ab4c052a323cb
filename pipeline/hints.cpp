#include "pipeline/hints.h"

// The ffmpeg source is not part of the build yet, and nothing in this tool
// forces a file to it: no address is forced.
bool isForcedFfmpeg(const std::string& /*address*/) { return false; }

#include "containers/mp4/mp4.h"

// The MP4 reader is not part of the build yet: no file is known to be video only.
double mp4VideoOnlyDurationUtf8(const std::string& /*address*/) { return 0.0; }

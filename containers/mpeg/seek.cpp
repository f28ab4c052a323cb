// Seeking: by byte bisection over the time stamps in file mode, through the
// source's own time seek in stream mode. Not built yet: every seek is refused.
#include "containers/mpeg/mpegts.h"

// Runs under the reader's lock (the data-source face takes it).
ma_result MpegTs::seekToFrame(uint64_t /*frame*/) { return containers::kInvalidOperation; }

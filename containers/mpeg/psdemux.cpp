// Program stream demultiplexing and the secondary stream of private frames.
// The program stream walker is not built yet: a program stream yields no
// payload, so its tracks do not open.
#include "containers/mpeg/mpegts.h"

bool MpegTs::scan(std::vector<uint8_t>& out, int64_t& pts) {
    out.clear();
    pts = -1;
    inputEnded = true;
    return false;
}

bool MpegTs::resyncPs() { return false; }

void MpegTs::splitPrivateStreamFrames(const uint8_t* /*data*/, size_t /*count*/, uint32_t /*firstAccessUnit*/) {}

void MpegTs::queueFrame(const uint8_t* /*data*/, size_t /*count*/) {}

void MpegTs::clearSecondaryStream() {
    secondaryPayload.clear();
    frameQueue.clear();
    splitBuffer.clear();
    frameQueueBytes = 0;
    splitSynced = false;
}

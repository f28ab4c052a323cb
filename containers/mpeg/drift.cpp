// Clock drift between the time stamps and the decoded samples, and the
// resampling that makes the output follow the time stamps. The measurement
// and the resampler are not built yet: blocks pass as decoded.
#include "containers/mpeg/mpegts.h"

void MpegTs::measureDrift(uint64_t /*frameOffset*/, uint64_t /*frames*/) {}

void MpegTs::resampleToMarks() {}

void MpegTs::resetDrift() {
    payloadBase = 0;
    marks.clear();
    driftStarted = false;
    nextReportSeconds = 30.0;
    driftBasePts = 0;
    driftSamples = 0;
    driftJumps = framesDecoded = 0;
    decodeErrors = lastFrameFrames = 0;
    lastDiffMs = residualSeconds = outputFrames = resamplePos = 0;
    ratioBaseSet = false;
    history.clear();
}

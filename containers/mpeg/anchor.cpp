// Time anchoring at opening: which time stamp is time zero of the output when
// an HLS stream was asked to start inside a segment, and the correction of an
// AAC stream's first time stamp. Not built yet: time zero stays the first
// audio time stamp and nothing is dropped.
#include "containers/mpeg/mpegts.h"

void MpegTs::anchorTimeZero() {}

void MpegTs::fixFirstPacketAnchor(bool /*latmStream*/) {}

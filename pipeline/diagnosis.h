#pragma once
// Whether anything in a medium can be played, and why not.
#include <string>

// True when the medium holds something that the pipeline can play.
bool canPlayTrack(const std::string& address);
// The reason code: 0 playable, 1 no audio track, 2 audio without a decoder
// (the codec name goes to *codec when given), 3 an HTML page, 4 not parseable.
int unplayableReason(const std::string& address, std::string* codec);
// The log text of a reason code.
const char* unplayableReasonText(int code);
// Remembers the last medium that had audio without a decoder.
void recordLastFailure(const std::string& address, const std::string& codec);
// A container that is never decoded whole by miniaudio's built-in decoders.
bool isSpecialContainer(const std::string& address);

#pragma once
// Whether anything in a medium can be played, and why not; the tests that
// classify an address for the pipeline (DTS disguised as WAV, the special
// containers that are never decoded whole, the external decoder's use).
#include <cstdint>
#include <string>

// True when the medium holds something that the pipeline can play.
bool canPlayTrack(const std::string& address);
// The reason code: 0 playable, 1 no audio track, 2 audio without a decoder
// (the codec name goes to *codec when given), 3 an HTML page, 4 not parseable.
int unplayableReason(const std::string& address, std::string* codec);
// The log text of a reason code.
const char* unplayableReasonText(int code);

// The last medium that had audio without a decoder (one per process).
struct LastFailure {
    uint64_t count = 0;
    std::string address;
    std::string codec;
};
void recordLastFailure(const std::string& address, const std::string& codec);
// A copy of the record (nothing in the tool reads it; tests do).
LastFailure lastFailure();

// A WAV that holds three DTS sync words of one form in its first 64 KiB: a
// local file that sniffs as WAV, or an http(s) address whose remote sniff
// found WAV (judged by the bytes that sniff read).
bool isDtsInWav(const std::string& address);
// A container that is never decoded whole by miniaudio's built-in decoders.
bool isSpecialContainer(const std::string& address);
// The external ffmpeg source may decode the address.
bool isFfmpegUsable(const std::string& address);

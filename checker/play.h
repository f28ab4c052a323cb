#pragma once
// The playback check: the plugin's prepared audio played through the player's
// own media stack for a few seconds, measured for rate, channels, length and
// peak level. No audio device is opened.
#include <cstdint>

#include <miniaudio.h>

struct DecodeMeasure {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    double seconds = 0.0;
    float peak = 0.0f;
};

// Reads up to `seconds` of audio from the source (paced: about real time, in
// chunks of a tenth of a second) and measures it. A busy source (data still
// on the way) is asked again after a short pause instead of ending the reading;
// the reading stops at deadlineMs of the monotonic clock in any case.
DecodeMeasure measureDecodedAudio(ma_data_source* source, double seconds, bool paced, int64_t deadlineMs);
// Prints the last lines of the player's log, control bytes shown as '?'.
void printLogTail();
// The level of a peak in dBFS; -120 for silence.
double peakToDbfs(float peak);

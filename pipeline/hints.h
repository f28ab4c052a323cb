#pragma once
// Playback hints: per-file choices of track and decoder.
#include <string>

// The address is one that must be decoded by the external ffmpeg program.
bool isForcedFfmpeg(const std::string& address);

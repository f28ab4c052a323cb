#pragma once
// The MP4 reader's queries for the playback pipeline.
#include <string>

// The longest video track's duration in seconds of a file with no sound track;
// 0 when it has one (or cannot be read).
double mp4VideoOnlyDuration(const std::u16string& path);
// The same for a local ".mp4", ".m4v" or ".mov" name; 0 for anything else,
// which is not opened.
double mp4VideoOnlyDurationUtf8(const std::string& address);
// The address is an MP4 file: ".mp4", ".m4v", ".mov", ".m4a", ".m4b", ".3gp"
// or ".3g2", with the sniffed content of a local file deciding before its name.
bool isMp4Extension(const std::string& address);

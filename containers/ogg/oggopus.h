#pragma once
// The Ogg Opus file reader: a local ".opus" file as a miniaudio data source of
// 32-bit float PCM at 48000 Hz.
#include <miniaudio.h>

#include <string>

// Begins with miniaudio's data-source base, so a pointer to the reader is a
// pointer to a miniaudio data source.
class OggOpusFileSource {
public:
    OggOpusFileSource();
    ~OggOpusFileSource();
    OggOpusFileSource(const OggOpusFileSource&) = delete;
    OggOpusFileSource& operator=(const OggOpusFileSource&) = delete;

    bool open(const std::u16string& path);
    void close();

    ma_data_source_base base;
};

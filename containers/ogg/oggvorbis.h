#pragma once
// The Ogg Vorbis file reader: an Ogg Vorbis file as a miniaudio data source of
// interleaved 32-bit float PCM, decoded by libvorbisfile over the C library's
// stream functions. It reads local files only: an http(s) address, plugin
// media included, does not open.
//
// Multichannel audio is put from Vorbis channel order into the WAVE order that
// the standard channel map labels. A chained file plays its links while they
// keep the first link's channels and rate, and ends at the first that does not.
#include <vorbis/vorbisfile.h>

#include <cstdint>
#include <memory>
#include <string>

#include "containers/common/datasource.h"
#include "containers/common/widefile.h"
#include "containers/ogg/channelorder.h"

// The address is an Ogg file: ".ogg" or ".oga" (sniffed content decides for a
// local file).
bool isOggExtension(const std::string& address);

class OggVorbisReader : public containers::DataSource {
public:
    // The most frames one ov_read_float call is asked for.
    static constexpr int kReadChunk = 4096;
    // Holes and bad links passed over in a row before a read gives up.
    static constexpr int kMaxErrorsInARow = 64;

    OggVorbisReader();
    ~OggVorbisReader();
    OggVorbisReader(const OggVorbisReader&) = delete;
    OggVorbisReader& operator=(const OggVorbisReader&) = delete;

    bool open(const std::u16string& path);
    void close();

    // The bodies of the read and seek callbacks (containers::DataSource calls them).
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
    ma_result seekToFrame(uint64_t frame);

private:
    bool openSteps(const std::u16string& path);
    // The frames of the links that keep the first link's format.
    uint64_t playableLength();

    FilePtr input_;  // the open file, read by libvorbisfile
    OggVorbis_File file_{};
    bool fileOpen_ = false;
    int32_t channels_ = 0;
    int32_t sampleRate_ = 0;
    uint64_t length_ = 0;  // 0: unknown
    uint64_t cursor_ = 0;
    WaveOrder waveOrder_;
};

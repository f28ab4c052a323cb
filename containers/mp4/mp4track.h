#pragma once
// What the movie box says about one track, as the MP4 reader keeps it.
#include <cstdint>
#include <string>
#include <vector>

#include "containers/mp4/mp4box.h"

// One sound track.
struct Mp4Track {
    int32_t trackId = 0;           // from "tkhd"; 0 when absent
    char sampleEntryType[5] = {};  // the four bytes as stored, then a zero
    int32_t channelCount = 0;
    int32_t sampleRate = 0;
    uint64_t duration = 0;  // from "mdhd", in timescale units
    uint32_t timescale = 0;
    std::string language;   // three letters or empty
    std::string codecName;  // "AAC", "AC-3", "MP3", ... or the sample-entry type
    bool ownDecoder = false;  // the program decodes this codec itself
    // Edit list (track units): where the presentation starts in the media.
    int64_t editMediaTime = 0;
    bool hasEditList = false;
    bool zeroDurationEdit = false;
    uint64_t editDuration = 0;
    std::vector<uint8_t> codecConfig;        // the DecoderSpecificInfo of "esds"
    std::vector<uint8_t> sampleDescription;  // the whole "stsd" payload as stored
    // Movie fragments: a "trex" names this track, with its defaults.
    bool fragmented = false;
    uint32_t defaultSampleDuration = 0;
    uint32_t defaultSampleSize = 0;
};

// Byte copies of one track's sample tables; each is empty when its box is absent.
struct Mp4SampleTables {
    std::vector<uint8_t> stts;
    std::vector<uint8_t> stsc;
    std::vector<uint8_t> sizes;    // "stsz", else "stz2"
    std::vector<uint8_t> offsets;  // "stco", else "co64"
    bool offsets64 = false;        // offsets is a "co64" payload
    bool compactSizes = false;     // sizes is an "stz2" payload
};

// One text or subtitle track.
struct Mp4TextTrack {
    int32_t trackId = 0;
    std::string sampleEntryType;  // cut at a zero byte
    std::string language;
    bool tx3g = false;
};

// Marks the sound tracks that a "trex" of the movie-extends box names as
// fragmented, with its default sample duration and size.
void applyTrexDefaults(Mp4Span mvex, std::vector<Mp4Track>& tracks);

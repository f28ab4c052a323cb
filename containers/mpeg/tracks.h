#pragma once
// The MPEG track lists: which audio tracks an address holds (through the
// stream probe, cached for 30 s for network addresses) and, when there is no
// audio, which video streams.
#include <cstdint>
#include <string>
#include <vector>

#include "containers/mpeg/probe.h"
#include "mediainfo/hints.h"

struct MpegVideoStream {
    int32_t id = 0;          // the PID (TS) or the stream id 0xE0-0xEF (PS)
    int32_t streamType = 0;  // of the PMT entry; 0 in a PS
};

// The probed audio streams of an address, possibly none.
std::vector<MpegStreamInfo> probeMpegTracks(const std::u16string& address);
// One track per probed stream, numbered by its place in the probe's list.
std::vector<AudioTrackInfo> listMpegAudioTracks(const std::u16string& address);
std::vector<MpegVideoStream> listMpegVideoTracks(const std::u16string& address);
bool isVideoStreamType(int32_t streamType);

// The probe's streams as track records (index = place in the list, no name).
std::vector<AudioTrackInfo> mpegTrackInfos(const std::vector<MpegStreamInfo>& streams);

// The video scans of listMpegVideoTracks over a sniffed source.
std::vector<MpegVideoStream> scanTsVideo(ByteReader& reader, const TsLayout& ts, int64_t size);
std::vector<MpegVideoStream> scanPsVideo(ByteReader& reader, const CdxaLayout& cdxa, int64_t dataStart, int64_t size);

// Empties the probe cache (for tests).
void clearMpegProbeCache();

#pragma once
// Recognising media by their first bytes, so that the pipeline need not trust
// file names and addresses, and the extension test every container reader is
// built on. Sniffing never logs, never throws and never fails loudly: a missing
// file, unreadable bytes, a network error or unknown content all mean "nothing
// recognised". Any thread may call every function.
//
// Three process-wide caches keep repeated questions cheap while one track is
// opened: local results per file (valid while the file's size and last-write
// time stay), attribute queries of paths written with two leading separators
// (2000 ms), and the last remote result (30 s); all run on the clock seam.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/localfile.h"

// The kind that leading bytes show, as one of 17 fixed extension literals
// (".mp3", ".aac", ".flac", ".wav", ".avi", ".aiff", ".caf", ".asf", ".opus",
// ".ogg", ".mkv", ".mp4", ".flv", ".mpg", ".ts", ".ac3", ".dts"), or null.
// Strict mode asks two matching MPEG-audio frames and no lone ID3 tag; lenient
// mode takes one frame header, or an ID3 tag with nothing behind it, as MP3.
const char* sniffFormat(const uint8_t* bytes, uint64_t length, bool strict);
// The total length of an ID3v2 tag at position (footer included), 0 when none.
uint64_t id3TagLength(const uint8_t* bytes, uint64_t length, uint64_t position);
// The byte length of the MPEG-audio frame whose header is at position, 0 when
// the header is not valid (free format included).
uint32_t mpegAudioFrameLength(const uint8_t* bytes, uint64_t length, uint64_t position);

// A local file's kind by the strict rules, after up to three ID3 tags; null
// for stream addresses, folders and anything unrecognised. Cached per file.
const char* sniffLocalFile(const std::string& address);
// Any address's kind by the lenient rules: an http(s) address through the
// media stack's byte sources (the last result remembered for 30 s), anything
// else as a local file (not cached).
const char* sniffAddress(const std::u16string& address);
// How much of a remote WAV's content the sniff keeps: the first 64 KiB.
inline constexpr uint64_t kWavLeadBytes = 65536;
// For an http(s) address whose content sniffs as WAV (as sniffAddress
// answers), its first bytes up to kWavLeadBytes (fewer when the content ends
// sooner); null for any other address or kind. The bytes are read from the
// same source as the sniff and remembered with its result, so while that
// result is remembered no further request is made.
std::shared_ptr<const std::vector<uint8_t>> remoteWavLead(const std::u16string& address);
// The address belongs to one of the extensions (lower case with the dot, such
// as {".mp4", ".m4a"}): a local file whose content is recognised by its
// content alone; otherwise by the end of its path part (for http(s) the part
// before '?' or '#'); a name without a known media extension by the lenient
// sniff of its first bytes.
bool matchesExtension(const std::string& address, const std::vector<const char*>& extensions);
// The first bytes of the file are an HTML page.
bool looksLikeHtmlPage(const std::u16string& path);
// ".mp3", ".wav", ".flac" or ".aiff": what miniaudio's built-in decoders read.
bool isStockDecoderFormat(const char* sniffed);
// The file facts of a path (links followed): false when the query fails.
// Paths that begin with two separators are answered from a cache for 2000 ms.
bool cachedFileAttributes(const std::string& utf8Path, const std::u16string& widePath, platform::FileInfo& out);

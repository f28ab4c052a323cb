#pragma once
// The pieces the ffmpeg source runs ffmpeg with: the safety test of an address
// that is to be handed to ffmpeg, the input part of every ffmpeg command line,
// the start of a child whose output arrives on a pipe, a bounded reader of
// that output, and the parser of ffmpeg's stream description. Any thread.
//
// Command lines are argument vectors, never one text and never read by a
// shell, so every argument (an address, the header text) reaches ffmpeg as
// exactly one argument. A local path goes to ffmpeg as "file:" followed by the
// path, so that ffmpeg reads it as a file of that name and nothing else: a
// path that begins with '-' (a lone "-" would be standard input) or looks like
// another protocol cannot change what ffmpeg opens.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/childprocess.h"

// The address may be handed to ffmpeg: no plugin address, not empty, no
// trailing '\' or '/', no control character nor double quote; an http(s)
// address without a space, or a path whose only colon is a drive colon.
bool isSafeFfmpegInput(const std::u16string& address);
// The address to hand to ffmpeg: for plugin media its local file or its media
// URL (empty when the media is gone), any other address unchanged.
std::u16string ffmpegInputAddress(const std::u16string& address);
// ffmpeg's input options and input, in order: "-headers" and the plugin's
// request headers as one argument (plugin media without a local file), then
// "-reconnect" "1" (an http(s) input that is no HLS, unless switched off),
// then "-i" and the input. Empty when the address is refused.
std::vector<std::u16string> ffmpegInputArguments(const std::u16string& address);

// Children started by this thread run below normal priority; false unless the
// thread sets it (nothing in this tool does).
extern thread_local bool childBelowNormal;
// The priority a child is started with.
platform::ChildPriority childPriorityClass(bool raisePriority);
// Starts the program with the arguments (argv[1] on), its standard output
// into a 1 MiB pipe, standard error into the same pipe or discarded. False,
// with nothing left open, when it cannot be started.
bool startChildProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                       std::unique_ptr<platform::PipedChild>& process, platform::UniqueFd& pipe, bool discardStderr,
                       bool raisePriority);
// Reads what the child writes until the pipe breaks, the child has ended and
// nothing is left, the byte cap is reached (the child is left running), the
// time cap has passed or the stop flag is set (both end the child). Never fails:
// the text gathered so far is the result.
std::string readChildStderr(platform::PipedChild& process, int pipe, uint32_t timeCapMs, uint64_t byteCap,
                            const std::atomic<bool>* stop);
// The audio stream description of the requested track (the "Audio:" of its
// stream line, or of the first when there are fewer): rate, channels (mono,
// stereo, 5.1, 7.1, quad; within 120 bytes of "Audio:" on the same line) and
// the input's duration in seconds from the line that begins with "Duration:"
// (0 when not given). "Audio:" and "Duration:" elsewhere (in a title, say) are
// neither a stream nor the duration. Rate, channels and duration are written
// only on success; the chosen track whenever an "Audio:" was found.
bool parseFfmpegProbe(const std::string& text, int32_t requested, int32_t& sampleRate, int32_t& channels,
                      double& durationSeconds, int32_t& chosenTrack);

#pragma once
// The Media Foundation backend's guarded open. Opening a file through the
// system source reader can block for a long time on some files, so each open
// runs on a detached thread of its own and the backend waits for it at most
// mfOpenTimeoutMs (on the clock seam). When the wait runs out the backend gives
// up on the file, leaves the thread running and puts the file on the hang
// list: while that thread still hangs, later opens of the unchanged file are
// skipped at once. When the abandoned thread ends it destroys what it opened
// and takes the file off the list.
//
// The hang list, its mutex and everything a thread touches after its backend
// call has returned live until the process ends (immortal objects, or owned by
// the thread), so a thread that is still running while the process exits
// never meets a destroyed object.
#include <miniaudio.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pipeline/sourcereader/mfreader.h"

namespace audio {

// What the backend call and its open thread share.
struct MfOpenJob {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;       // the thread finished the open and handed its result over
    bool ok = false;         // the open's result
    bool abandoned = false;  // the backend stopped waiting
    // The reader being opened: the thread's until done or abandoned is set,
    // then the backend's (after done) or still the thread's (after abandoned).
    std::unique_ptr<MfReader> reader;
};

}  // namespace audio

// How long the backend waits for one open (fixed).
inline constexpr int32_t mfOpenTimeoutMs = 15000;

// A file's identity when an open of it was abandoned.
struct MfHangEntry {
    int64_t size = 0;
    int64_t lastWriteTime = 0;
    bool operator==(const MfHangEntry&) const = default;
};

// The process-wide hang list: the wide path exactly as the backend got it.
struct MfHangList {
    std::mutex mutex;
    std::map<std::u16string, MfHangEntry> entries;
};
MfHangList& mfHangList();

// What the open thread is given, and owns.
struct MfOpenThreadArg {
    std::shared_ptr<audio::MfOpenJob> job;
    std::u16string path;
    int32_t track = -1;
};

// The body of the open thread.
void mfOpenThread(std::unique_ptr<MfOpenThreadArg> arg);

// Waits (lock holds the job's mutex) until the job is done or the timeout
// has passed on the clock seam; true when it is done.
bool waitForMfOpenJob(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t timeoutMs,
                      const audio::MfOpenJob& job);

// The Media Foundation backend's open on a wide path (null arguments are
// answered before): 0 opened (out receives the reader), -4 no memory, -10 a
// stream address, -203 switched off, not its file kind, skipped by the hang
// list, the open failed or timed out.
ma_result mfBackendInitFile(const std::u16string& path, ma_data_source** out);
// The backend's uninit: destroys the reader.
void mfBackendUninit(void* userData, ma_data_source* source, const ma_allocation_callbacks* allocation);

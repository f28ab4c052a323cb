/*
 * Runs MfReader::open on a detached thread while mfBackendInitFile waits on a shared MfOpenJob.
 * The job's mutex settles who ends up with the reader: the side that sets done or abandoned first
 * decides, and the other acts on it. Where both mutexes are held, the job's is taken before the
 * hang list's; the thread lets go of the job's before touching the list.
 */
#include "pipeline/sourcereader/mfopen.h"

#include <limits>
#include <new>
#include <system_error>
#include <thread>

#include "containers/common/datasource.h"
#include "core/log.h"
#include "core/text.h"
#include "mediainfo/hints.h"
#include "mediainfo/switches.h"
#include "net/opener.h"
#include "pipeline/sourcereader/mfreader.h"
#include "platform/clock.h"
#include "platform/immortal.h"
#include "platform/localfile.h"

namespace {

// The file's size and last-write time; both 0 when they cannot be read.
MfHangEntry fileIdentity(const std::u16string& path) {
    platform::FileInfo info;
    // A failed stat gives {0, 0}, so two failed stats of one path compare equal and the file
    // counts as unchanged.
    if (!platform::statPath(platform::systemPath(path), true, info)) return {};
    return {info.size, info.lastWriteTicks};
}

// Under the hang list's mutex: true when an earlier open of the unchanged file
// still hangs; an entry of a file that changed since is dropped.
bool stillHangs(const std::u16string& path, const MfHangEntry& identity) {
    MfHangList& list = mfHangList();
    std::lock_guard<std::mutex> lock(list.mutex);
    const auto it = list.entries.find(path);
    if (it == list.entries.end()) return false;
    if (it->second == identity) return true;
    // A new size or write time makes it a different file, which deserves a fresh attempt even if
    // the old thread is still blocked.
    list.entries.erase(it);
    return false;
}

bool startOpenThread(const std::shared_ptr<audio::MfOpenJob>& job, const std::u16string& path, int32_t track) {
    // The argument holds its own reference to the job, which keeps the job alive after the backend
    // call has returned.
    auto arg = std::make_unique<MfOpenThreadArg>(MfOpenThreadArg{job, path, track});
    try {
        std::thread(mfOpenThread, std::move(arg)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;  // no thread: nothing was started, the reader is still the job's
    }
}

}  // namespace

MfHangList& mfHangList() { return immortal<MfHangList>(); }

void mfOpenThread(std::unique_ptr<MfOpenThreadArg> arg) {
    audio::MfOpenJob& job = *arg->job;
    // The reader is this thread's alone until the result is handed over.
    bool ok = false;
    // An exception escaping a thread's function would terminate the process. The open runs without
    // the job's mutex, so the waiting side can time out meanwhile.
    try {
        ok = job.reader->open(arg->path, arg->track);
    } catch (...) {
        ok = false;  // out of memory inside the open: it failed
    }
    std::unique_lock<std::mutex> lock(job.mutex);
    if (job.abandoned) {
        // The reader is taken out under the lock but destroyed after it. The path leaves the list
        // only once that teardown is over, so a teardown that blocks still keeps the file skipped.
        std::unique_ptr<audio::MfReader> reader = std::move(job.reader);
        lock.unlock();
        reader.reset();
        MfHangList& list = mfHangList();
        std::lock_guard<std::mutex> hang(list.mutex);
        list.entries.erase(arg->path);
        return;
    }
    job.ok = ok;
    job.done = true;
    // Both fields are set before the unlock, so a waiter that sees done also sees the matching ok.
    lock.unlock();
    job.cv.notify_one();
}

bool waitForMfOpenJob(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t timeoutMs,
                      const audio::MfOpenJob& job) {
    // An absolute deadline keeps early wakeups from extending the wait: at 1000 ms with a timeout
    // of 15000 it is 16000. A sum that would overflow is capped, and a timeout of zero or less
    // expires at once.
    const int64_t now = platform::monotonicMs();
    int64_t deadline = now;
    if (timeoutMs > 0)
        deadline = timeoutMs > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max()
                                                                          : now + timeoutMs;
    return platform::waitUntilMs(cv, lock, deadline, [&] { return job.done; });
}

ma_result mfBackendInitFile(const std::u16string& path, ma_data_source** out) {
    if (isMediaFoundationDisabled()) return containers::kNoBackend;
    const std::string utf8 = wideToUtf8(path);
    if (isStreamAddress(utf8)) return containers::kInvalidFile;
    if (!isMfExtension(utf8)) return containers::kNoBackend;
    std::unique_ptr<audio::MfReader> reader(new (std::nothrow) audio::MfReader());
    if (!reader) return containers::kOutOfMemory;
    // Taken before the open starts, so a later list entry describes the file as it was then.
    const MfHangEntry identity = fileIdentity(path);
    if (stillHangs(path, identity)) {
        reader.reset();
        logLine("MF: na tomhle souboru uz jednou viselo - preskakuji (%s)", utf8.c_str());
        return containers::kNoBackend;
    }
    auto job = std::make_shared<audio::MfOpenJob>();
    job->reader = std::move(reader);
    if (!startOpenThread(job, path, preferredTrackFor(utf8))) return containers::kNoBackend;

    // Held from here until the outcome is settled, so the thread cannot hand over its result
    // between the timeout and the setting of abandoned.
    std::unique_lock<std::mutex> lock(job->mutex);
    if (waitForMfOpenJob(job->cv, lock, mfOpenTimeoutMs, *job)) {
        std::unique_ptr<audio::MfReader> opened = std::move(job->reader);
        const bool ok = job->ok;
        lock.unlock();
        if (!ok || !opened) return containers::kNoBackend;
        *out = opened.release()->dataSource();
        return containers::kSuccess;
    }
    // The reader now belongs to the thread.
    job->abandoned = true;
    {
        // The entry is added while the job's mutex is still held. Otherwise the thread could see
        // abandoned, erase the path first and leave behind an entry that nobody removes.
        MfHangList& list = mfHangList();
        std::lock_guard<std::mutex> hang(list.mutex);
        list.entries[path] = identity;
    }
    lock.unlock();
    logLine("MF: otevirani trva pres %d ms - vzdavam to a nechavam vlakno viset (%s)", mfOpenTimeoutMs, utf8.c_str());
    return containers::kNoBackend;
}

void mfBackendUninit(void*, ma_data_source* source, const ma_allocation_callbacks*) {
    // Takes back the ownership that mfBackendInitFile released into the data source; a null source
    // destroys nothing.
    std::unique_ptr<audio::MfReader> reader(
        source == nullptr ? nullptr : static_cast<audio::MfReader*>(containers::DataSource::fromDataSource(source)));
}

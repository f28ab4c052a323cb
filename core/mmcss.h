#pragma once
// Multimedia thread priority. A thread that renders audio may register itself
// with the system's multimedia scheduler and must revert that before it ends.
// Linux has no such scheduler: the entry points are never found, so a stored
// registration is only cleared at thread exit. No thread of this program registers.

// The entry points of the multimedia scheduler, looked up once per process.
// Either may be missing; callers test before calling.
struct AvrtApi {
    void* module = nullptr;
    void* (*setCharacteristics)(const char16_t* taskName, unsigned long* taskIndex) = nullptr;
    int (*revertCharacteristics)(void* taskHandle) = nullptr;
};
const AvrtApi& avrtApi();

// The calling thread's registration; reverted automatically when the thread ends.
struct MmcssTaskHandle {
    void* handle = nullptr;
    ~MmcssTaskHandle();
};
extern thread_local MmcssTaskHandle mmcssTaskHandle;

// Reverts the calling thread's registration when there is one and the revert
// entry point exists, then clears the slot in every case.
void revertThreadMmcss();

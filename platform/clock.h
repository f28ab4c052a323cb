#pragma once
// The process-wide clock and sleep seam. Every time-out, deadline, cache expiry
// and retry wait reads this clock, so tests can run them on a fake clock instead
// of waiting for real seconds.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Milliseconds of the monotonic clock (or of the installed fake clock).
int64_t monotonicMs();
// Sleeps for that many milliseconds of the clock above.
void sleepMs(int64_t ms);
// True while a fake clock is installed.
bool clockIsFake();

// Waits on cv until pred() holds or the clock reaches deadlineMs; answers pred().
template <class Pred>
bool waitUntilMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadlineMs,
                 Pred pred) {
    if (!clockIsFake()) {
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadlineMs));
        return cv.wait_until(lock, deadline, pred);
    }
    // A fake clock cannot wake a condition variable: poll in short real slices.
    while (!pred()) {
        if (monotonicMs() >= deadlineMs) return pred();
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

// A fake clock for tests; installed for its lifetime. With auto-advance (the
// default) a sleep moves the fake time forward by itself and returns at once;
// without it, a sleep waits until advance() has moved the time past its end.
class FakeClock {
public:
    explicit FakeClock(int64_t startMs = 1000000, bool autoAdvance = true);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void advance(int64_t ms);
    int64_t now() const;
};

}  // namespace platform

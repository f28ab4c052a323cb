/*
 * Serves time and sleeps either from the steady clock or from a settable counter, chosen by one
 * process-wide flag. FakeClock keeps no state of its own: it works on the same atomics that
 * monotonicMs and sleepMs read, so instances must not overlap.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {

std::atomic<bool> g_fake{false};
std::atomic<bool> g_autoAdvance{true};
std::atomic<int64_t> g_fakeNow{0};

int64_t realMonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int64_t monotonicMs() { return g_fake.load() ? g_fakeNow.load() : realMonotonicMs(); }

bool clockIsFake() { return g_fake.load(); }

void sleepMs(int64_t ms) {
    if (!g_fake.load()) {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    if (ms <= 0) {
        std::this_thread::yield();
        return;
    }
    if (g_autoAdvance.load()) {
        g_fakeNow.fetch_add(ms);
        std::this_thread::yield();
        return;
    }
    // Without auto-advance another thread has to call advance(); removing the fake clock ends the
    // wait too.
    const int64_t end = g_fakeNow.load() + ms;
    while (g_fake.load() && g_fakeNow.load() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeClock::FakeClock(int64_t startMs, bool autoAdvance) {
    g_fakeNow.store(startMs);
    g_autoAdvance.store(autoAdvance);
    // Set last, so a thread that sees the flag also sees the start time.
    g_fake.store(true);
}

FakeClock::~FakeClock() { g_fake.store(false); }

void FakeClock::advance(int64_t ms) { g_fakeNow.fetch_add(ms); }

int64_t FakeClock::now() const { return g_fakeNow.load(); }

}  // namespace platform

/*
 * Holds one process-wide atomic flag; relaxed ordering suffices because the flag publishes no
 * other data.
 */
#include "mediainfo/switches.h"

#include <atomic>

namespace {
std::atomic<bool> mediaFoundationDisabled{false};
}

bool isMediaFoundationDisabled() { return mediaFoundationDisabled.load(std::memory_order_relaxed); }

void setMediaFoundationDisabled(bool disabled) { mediaFoundationDisabled.store(disabled, std::memory_order_relaxed); }

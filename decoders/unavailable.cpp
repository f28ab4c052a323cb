#include "decoders/unavailable.h"

namespace zdsp {

namespace {
const char kAacRefused[] = "tuhle konfiguraci AAC neumim";
}

AacConfigSummary classifyAacConfig(const uint8_t*, size_t) { return AacConfigSummary{}; }

bool AacDecoder::configure(const uint8_t*, size_t) {
    errorText = kAacRefused;
    return false;
}

int AacDecoder::decodeFrame(const uint8_t*, size_t) {
    errorText = kAacRefused;
    return 0;
}

void AacDecoder::reset() {
    for (std::vector<float>& slot : slots_) slot.clear();
    errorText = "";
}

struct AacHeDecoder::Impl {};

AacHeDecoder::AacHeDecoder(uint64_t value) : value_(value) {}
AacHeDecoder::~AacHeDecoder() = default;

bool AacHeDecoder::open(const uint8_t*, size_t) { return false; }
bool AacHeDecoder::reserve(double) { return false; }
bool AacHeDecoder::feed(const uint8_t*, size_t) { return false; }
bool AacHeDecoder::finish(std::shared_ptr<AacHePcm>&) { return false; }

bool TrueHdStream::feed(const uint8_t*, size_t) { return false; }

void TrueHdStream::reset() {
    packets_.clear();
    packetCount_ = 0;
    frameCount_ = 0;
    firstTimestamp_ = -1;
    lastTimestamp_ = -1;
}

}  // namespace zdsp

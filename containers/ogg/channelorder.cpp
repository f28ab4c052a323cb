/*
 * Permutes interleaved samples through a one-frame stack copy, because writing straight into the
 * buffer would overwrite samples that later channels still have to read.
 */
#include "containers/ogg/channelorder.h"

#include <cstring>

#include "decoders/aacconfig.h"

WaveOrder::WaveOrder(int channels) : perm_(audio::vorbisToWaveOrder(channels)) {}

void WaveOrder::apply(float* pcm, size_t frames) const {
    const size_t n = perm_.size();
    if (n == 0 || n > 8) return;
    float frame[8];
    for (size_t f = 0; f < frames; ++f, pcm += n) {
        std::memcpy(frame, pcm, n * sizeof(float));
        for (size_t i = 0; i < n; ++i) pcm[i] = frame[perm_[i]];
    }
}

#pragma once
// Vorbis and Opus deliver multichannel audio in Vorbis channel order; the
// pipeline labels PCM with the WAVE (standard) channel map. This puts each
// frame into WAVE order.
#include <cstddef>
#include <vector>

// The permutation of audio::vorbisToWaveOrder for the channel count, ready
// for reorderToWave; empty (keep the order) for 1, 2 and more than 8 channels.
class WaveOrder {
public:
    explicit WaveOrder(int channels = 0);
    bool empty() const { return perm_.empty(); }
    // Reorders `frames` interleaved frames in place: out[i] = in[p[i]].
    void apply(float* pcm, size_t frames) const;

private:
    std::vector<int> perm_;
};

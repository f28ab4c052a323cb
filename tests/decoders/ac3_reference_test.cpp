// Our AC-3 decoder against libavcodec's float decoder (dynamic range compression
// off), frame by frame, on files made by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ac3_frames.h"
#include "ac3_libav.h"
#include "decoders/ac3decoder.h"
#include "media.h"
#include "testutil.h"

namespace {

using ac3test::Frames;

Frames splitFrames(const std::string& path) {
    const std::string bytes = testutil::readFile(path);
    size_t used = 0;
    Frames frames = ac3test::splitAc3Frames(bytes, &used);
    // Leftover bytes mean that splitting stopped early, and the comparison would then quietly
    // cover only part of the file.
    EXPECT_EQ(used, bytes.size()) << path;
    return frames;
}

// One tone per channel, so a routing mistake shows.
// The LFE channel (at lfeIndex, -1 for none) gets a low tone within its band.
std::string tones(int channels, int lfeIndex, const char* layout, int rate, double seconds, const char* extra) {
    std::string expr;
    for (int c = 0; c < channels; ++c) {
        if (c) expr += "|";
        char term[96];
        // The gaps between tones widen with the channel: 200, 401, 664, 989, 1376 and 1825 Hz. The
        // full-band tones therefore differ from each other and from the 70 Hz one.
        std::snprintf(term, sizeof term, "0.25*sin(2*PI*%d*t)", c == lfeIndex ? 70 : 200 + 170 * c + (c * c) * 31);
        expr += term;
    }
    char args[1024];
    std::snprintf(args, sizeof args, "-f lavfi -i \"aevalsrc=%s:c=%s:s=%d:d=%g\" -c:a ac3 %s", expr.c_str(), layout,
                  rate, seconds, extra);
    return args;
}

// Where each of libavcodec's channels lands in our output.
struct Target {
    // Only the first n slots count. A back centre fills two, and an unmapped channel has n = 0 and
    // is left out of the comparison.
    int slot[2];
    float gain;
    int n;
};

Target targetOf(AVChannel ch, int outChannels) {
    const bool six = outChannels == 6;
    // Six channels are ordered left, right, centre, LFE, left surround, right surround. Without
    // the LFE the surrounds move down to 3 and 4.
    const int ls = six ? 4 : 3, rs = six ? 5 : 4;
    switch (ch) {
    case AV_CHAN_FRONT_LEFT: return {{0, 0}, 1.0f, 1};
    case AV_CHAN_FRONT_RIGHT: return {{1, 0}, 1.0f, 1};
    case AV_CHAN_FRONT_CENTER: return {{outChannels == 1 ? 0 : 2, 0}, 1.0f, 1};
    case AV_CHAN_LOW_FREQUENCY: return {{3, 0}, 1.0f, 1};
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_BACK_LEFT: return {{ls, 0}, 1.0f, 1};
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_BACK_RIGHT: return {{rs, 0}, 1.0f, 1};
    // Our output has no back centre slot, so it goes to both surrounds at 0.7071 each. The squares
    // add up to 1, which keeps the power.
    case AV_CHAN_BACK_CENTER: return {{ls, rs}, 0.7071068f, 2};
    default: return {{0, 0}, 0.0f, 0};
    }
}

// snrDb and refEnergy run parallel to slotsUsed, so entry i belongs to slot slotsUsed[i]. The band
// arrays are indexed by the slot number itself.
struct Compared {
    std::vector<double> snrDb;     // per slot, of the slots libavcodec fills
    std::vector<double> refEnergy; // per slot
    std::vector<double> ourBands[6], refBands[6];  // energy per third-octave band
    std::vector<int> slotsUsed;
    double peak = 0;
    int frames = 0;
    int outChannels = 0;
    bool silentSlotsZero = true;
    bool lengthsMatch = true;
};

// Decodes every frame with both decoders and accumulates the per-slot errors.
// Frames before `skip` are decoded but not compared (start-up transient).
// With `bands` the per-slot energies of log-spaced bands are gathered too.
Compared compare(const Frames& frames, bool bands = false, int skip = 2) {
    // Both decoders carry overlap from one frame to the next, so each must see every frame in
    // order, including those left out of the comparison.
    zdsp::Ac3Decoder ours;
    ac3test::LibavAc3 ref;
    Compared c;
    double sig[6] = {}, err[6] = {};
    std::vector<double> band(6 * 32, 0.0), bandRef(6 * 32, 0.0);
    bool used[6] = {};
    int skipUntil = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        const int n = ours.decodeFrame(frames[f].data(), frames[f].size());
        const int m = ref.decode(frames[f].data(), frames[f].size());
        // A sync frame is six blocks of 256 samples. A frame that fails in either decoder is
        // neither counted nor compared.
        if (n != 1536 || m != 1536) {
            c.lengthsMatch = false;
            continue;
        }
        const int out = ours.routing.outChannels;
        ++c.frames;
        // A change is noticed by channel count alone. The count starts at 0, so the very first
        // frame is always left out, even with a skip of 0. If the layout changes at frame 32,
        // comparison resumes at 33.
        if (out != c.outChannels) skipUntil = static_cast<int>(f) + 1;  // format change: fresh overlap
        c.outChannels = out;
        if (static_cast<int>(f) < skip || static_cast<int>(f) < skipUntil) continue;
        bool filled[6] = {};
        for (int rc = 0; rc < ref.channels(); ++rc) {
            const Target t = targetOf(ref.channel(rc), out);
            const float* p = ref.plane(rc);
            for (int k = 0; k < t.n; ++k) {
                const int slot = t.slot[k];
                // filled is reset for each frame and drives the silence check; used lasts for the
                // whole run and selects the slots to report.
                filled[slot] = used[slot] = true;
                for (int i = 0; i < 1536; ++i) {
                    const double want = t.gain * p[i];
                    // Our PCM is interleaved with a stride of out, while libavcodec gives one
                    // plane per channel.
                    const double got = ours.pcm[static_cast<size_t>(i) * out + slot];
                    sig[slot] += want * want;
                    err[slot] += (want - got) * (want - got);
                    c.peak = std::max(c.peak, std::fabs(got));
                }
                // Band energies by a crude DFT over 32 log-spaced bands per frame.
                for (int b = 0; bands && b < 32; ++b) {
                    // Band b is centred on 20 * 2^(b/3) Hz. At 48 kHz a 1536-sample frame has bins
                    // of 31.25 Hz, so band 30 (20480 Hz) falls on bin 655.36. Band 31 would pass
                    // bin 768, the Nyquist limit, and stays zero.
                    const double fbin = 20.0 * std::pow(2.0, b / 3.0) / 24000.0 * 768.0;
                    if (fbin >= 768) break;
                    double er = 0, ei = 0, gr = 0, gi = 0;
                    for (int i = 0; i < 1536; i += 1) {
                        const double a = 2 * M_PI * fbin * i / 1536.0;
                        // A Hann window reduces leakage from the frame edges. Both signals get the
                        // same one, so their ratio stays comparable.
                        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / 1536.0);
                        er += w * t.gain * p[i] * std::cos(a);
                        ei += w * t.gain * p[i] * std::sin(a);
                        const double g = ours.pcm[static_cast<size_t>(i) * out + slot];
                        gr += w * g * std::cos(a);
                        gi += w * g * std::sin(a);
                    }
                    // Adds power per frame instead of the complex sums, so phase differences
                    // between the two decoders do not cancel energy.
                    bandRef[slot * 32 + b] += er * er + ei * ei;
                    band[slot * 32 + b] += gr * gr + gi * gi;
                }
            }
        }
        for (int slot = 0; slot < out; ++slot) {
            // Slots that libavcodec has no channel for must be exactly zero. A centre plus LFE
            // stream, for example, fills slots 2 and 3 of six and leaves 0, 1, 4 and 5 silent.
            if (filled[slot]) continue;
            for (int i = 0; i < 1536; ++i) {
                if (ours.pcm[static_cast<size_t>(i) * out + slot] != 0.0f) c.silentSlotsZero = false;
            }
        }
    }
    for (int slot = 0; slot < 6; ++slot) {
        if (!used[slot]) continue;
        c.slotsUsed.push_back(slot);
        // 200 dB stands for an exact match and avoids dividing by zero. If the reference is silent
        // but ours is not, the result is minus infinity, which fails any minimum.
        c.snrDb.push_back(err[slot] > 0 ? 10 * std::log10(sig[slot] / err[slot]) : 200.0);
        c.refEnergy.push_back(sig[slot]);
        c.ourBands[slot].assign(band.begin() + slot * 32, band.begin() + slot * 32 + 32);
        c.refBands[slot].assign(bandRef.begin() + slot * 32, bandRef.begin() + slot * 32 + 32);
    }
    return c;
}

struct RefCase {
    const char* name;
    int channels;
    // Position in ffmpeg's layout, not in our output: 1 for FC+LFE, 2 for FL+FR+LFE+BC, 3 for 5.1.
    int lfeIndex;
    const char* layout;
    int rate;
    const char* extra;
    int acmod;
    bool lfe;
    int outChannels;
    double minSnr;
};

// gtest finds this by argument type and prints the name instead of the raw bytes of the struct.
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class Ac3Reference : public ::testing::TestWithParam<RefCase> {};

TEST_P(Ac3Reference, MatchesLibavcodecPerChannel) {
    const RefCase& rc = GetParam();
    const std::string path = testutil::mediaFixture(std::string("ref_") + rc.name + ".ac3",
                                                    tones(rc.channels, rc.lfeIndex, rc.layout, rc.rate, 1.0, rc.extra));
    const Frames frames = splitFrames(path);
    // One second is about 31 frames at 48 kHz and about 21 at 32 kHz, so plenty remain after the
    // skipped ones.
    ASSERT_GT(frames.size(), 10u);
    zdsp::Ac3Header h;
    zdsp::Ac3BitReader r(frames[0].data(), frames[0].size());
    ASSERT_TRUE(r.readAc3Header(h));
    // Confirms that the encoder chose the channel mode this row is meant to cover before the
    // decoders are compared on it.
    EXPECT_EQ(h.acmod, rc.acmod);
    EXPECT_EQ(h.lfeon, rc.lfe);
    const Compared c = compare(frames);
    EXPECT_TRUE(c.lengthsMatch);
    EXPECT_EQ(c.frames, static_cast<int>(frames.size()));
    EXPECT_EQ(c.outChannels, rc.outChannels);
    EXPECT_TRUE(c.silentSlotsZero);
    for (size_t i = 0; i < c.slotsUsed.size(); ++i) {
        // 70 dB means the error energy is at most a ten-millionth of the signal energy.
        EXPECT_GE(c.snrDb[i], rc.minSnr) << "slot " << c.slotsUsed[i];
        // Two silent outputs would count as an exact match, so the reference must carry a signal.
        EXPECT_GT(c.refEnergy[i], 0.0) << "slot " << c.slotsUsed[i];
        // Slot 3 is the LFE only when the stream has one; in five-channel output it is the left
        // surround.
        if (rc.lfe && c.slotsUsed[i] == 3) {
            EXPECT_GE(c.snrDb[i], 100.0) << "LFE";
        }
    }
    std::printf("%s:", rc.name);
    for (size_t i = 0; i < c.slotsUsed.size(); ++i)
        std::printf(" [%d] %.1f dB (%.3g)", c.slotsUsed[i], c.snrDb[i], c.refEnergy[i]);
    std::printf("\n");
}

// The rows cover acmod 1 to 7. An LFE always leads to six output channels; without one, modes 1 to
// 3 keep their own count and modes 4 to 7 give five. The names become test name suffixes, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, Ac3Reference,
    ::testing::Values(
        RefCase{"mono_48k_96", 1, -1, "mono", 48000, "-b:a 96k", 1, false, 1, 70},
        RefCase{"mono_lfe_48k_192", 2, 1, "FC+LFE", 48000, "-b:a 192k", 1, true, 6, 70},
        RefCase{"stereo_48k_192", 2, -1, "stereo", 48000, "-b:a 192k", 2, false, 2, 70},
        RefCase{"stereo_44k_384", 2, -1, "stereo", 44100, "-b:a 384k", 2, false, 2, 70},
        RefCase{"stereo_32k_256", 2, -1, "stereo", 32000, "-b:a 256k", 2, false, 2, 70},
        RefCase{"stereo_lfe_48k_384", 3, 2, "2.1", 48000, "-b:a 384k", 2, true, 6, 70},
        RefCase{"s30_48k_384", 3, -1, "3.0", 48000, "-b:a 384k", 3, false, 3, 70},
        RefCase{"s31_48k_384", 4, 3, "3.1", 48000, "-b:a 384k", 3, true, 6, 70},
        RefCase{"s21_48k_384", 3, -1, "FL+FR+BC", 48000, "-b:a 384k", 4, false, 5, 70},
        RefCase{"s21_lfe_48k_384", 4, 2, "FL+FR+LFE+BC", 48000, "-b:a 384k", 4, true, 6, 70},
        RefCase{"s31s_48k_448", 4, -1, "4.0", 48000, "-b:a 448k", 5, false, 5, 70},
        RefCase{"s31s_lfe_48k_448", 5, 3, "4.1", 48000, "-b:a 448k", 5, true, 6, 70},
        RefCase{"quad_48k_448", 4, -1, "quad", 48000, "-b:a 448k", 6, false, 5, 70},
        RefCase{"s50_44k_448", 5, -1, "5.0", 44100, "-b:a 448k", 7, false, 5, 70},
        RefCase{"s51_48k_640", 6, 3, "5.1", 48000, "-b:a 640k", 7, true, 6, 70},
        RefCase{"s51_32k_448", 6, 3, "5.1(side)", 32000, "-b:a 448k", 7, true, 6, 70},
        RefCase{"stereo_cpl_48k_128", 2, -1, "stereo", 48000, "-b:a 128k -channel_coupling 1", 2, false, 2, 70}),
    [](const ::testing::TestParamInfo<RefCase>& i) { return std::string(i.param.name); });

Frames framesOf(const char* name, const std::string& args) {
    return splitFrames(testutil::mediaFixture(name, args));
}

TEST(Ac3ReferenceStream, FormatChangeMidStreamFollowsTheNewLayout) {
    // These two names and argument lists repeat rows of the table above. Change them together, or
    // one name would stand for two different streams.
    Frames a = framesOf("ref_stereo_48k_192.ac3", tones(2, -1, "stereo", 48000, 1.0, "-b:a 192k"));
    const Frames b = framesOf("ref_s51_48k_640.ac3", tones(6, 3, "5.1", 48000, 1.0, "-b:a 640k"));
    const size_t split = a.size();
    a.insert(a.end(), b.begin(), b.end());
    // Jumps back to the start of the 5.1 stream without a layout change. The overlap is not reset
    // here, and both decoders have to carry it across the join in the same way.
    a.insert(a.end(), b.begin(), b.begin() + 10);
    const Compared c = compare(a);
    EXPECT_TRUE(c.lengthsMatch);
    EXPECT_EQ(c.frames, static_cast<int>(a.size()));
    EXPECT_EQ(c.outChannels, 6);
    for (size_t i = 0; i < c.slotsUsed.size(); ++i) EXPECT_GE(c.snrDb[i], 70.0) << "slot " << c.slotsUsed[i];

    // The first frame after the change starts from a cleared state and overlap.
    zdsp::Ac3Decoder fresh, switched;
    // One decoder plays the whole stereo part first, the other starts cold at frame split. The
    // outputs must then agree bit for bit, which leaves no room for leftover stereo state.
    for (size_t f = 0; f < split; ++f) switched.decodeFrame(a[f].data(), a[f].size());
    ASSERT_EQ(switched.routing.outChannels, 2);
    ASSERT_EQ(switched.decodeFrame(a[split].data(), a[split].size()), 1536);
    ASSERT_EQ(fresh.decodeFrame(a[split].data(), a[split].size()), 1536);
    EXPECT_EQ(switched.routing.outChannels, 6);
    EXPECT_EQ(0, std::memcmp(switched.pcm, fresh.pcm, sizeof fresh.pcm));
}

// At 48 kHz a 1000 Hz sine has 48 samples per period, so sample 12 falls exactly on the crest and
// the sampled peak can reach 0.5. The tolerance is half a percent. If no frames were split off,
// the peak would stay 0 and the test would fail.
TEST(Ac3ReferenceStream, HalfScaleSinePeaksAtOneHalf) {
    const Frames f = framesOf("ref_sine_half.ac3",
                              "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*1000*t):c=mono:s=48000:d=1\" -c:a ac3 -b:a 192k");
    zdsp::Ac3Decoder d;
    float peak = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        ASSERT_EQ(d.decodeFrame(f[i].data(), f[i].size()), 1536);
        // The first two frames hold the start-up transient.
        if (i < 2) continue;
        for (int n = 0; n < 1536; ++n) peak = std::max(peak, std::fabs(d.pcm[n]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.0025f);
}

// Where dither dominates (noise at low rates) the waveforms differ; the energy
// per band must still agree.
TEST(Ac3ReferenceStream, NoiseAtLowRatesKeepsBandEnergies) {
    struct Case { const char* name; const char* args; };
    const Case cases[] = {
        {"ref_pink_192.ac3", "-f lavfi -i anoisesrc=c=pink:a=0.3:d=1:r=48000 -ac 2 -c:a ac3 -b:a 192k"},
        {"ref_pink_cpl_96.ac3",
         "-f lavfi -i anoisesrc=c=pink:a=0.3:d=1:r=48000 -ac 2 -c:a ac3 -b:a 96k -channel_coupling 1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Compared c = compare(framesOf(k.name, k.args), true);
        EXPECT_TRUE(c.lengthsMatch);
        for (int slot : c.slotsUsed) {
            for (int b = 0; b < 32; ++b) {
                const double ref = c.refBands[slot][b], got = c.ourBands[slot][b];
                // Skips bands with next to no reference energy, among them band 31, which is never
                // filled and would give 0/0.
                if (ref < 1e-3) continue;
                // 3 dB allows the energies to differ by a factor of about two either way.
                EXPECT_NEAR(10 * std::log10(got / ref), 0.0, 3.0) << "slot " << slot << " band " << b;
            }
        }
        std::printf("%s:", k.name);
        // The SNR is only printed here, since dither makes the waveforms differ.
        for (size_t i = 0; i < c.slotsUsed.size(); ++i) std::printf(" [%d] %.1f dB", c.slotsUsed[i], c.snrDb[i]);
        std::printf("\n");
    }
}

}  // namespace

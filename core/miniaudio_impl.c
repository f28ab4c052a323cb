/* The one translation unit that holds miniaudio's implementation, and a guard
 * around one flaw of its WAV decoder. */
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>

/* MS-ADPCM blocks whose header is refused.
 *
 * A block header that names a predictor beyond the decoder's seven
 * coefficients makes the decoder's block read stop, but the predictor stays
 * set and the block's frames stay counted, and the next read decodes that
 * block with it, reading past the coefficient tables (undefined behaviour
 * that any WAV file a plugin serves can reach: the decoder's own loops, and
 * miniaudio's data-source read after a short read, make that next read at
 * once). The WAV data source's read and
 * seek are wrapped, once at start-up, so that this never happens:
 * - an MS-ADPCM read asks the decoder for no more than the current block
 *   holds (one frame when a block starts), so a refused header is met at the
 *   start of a read, which then delivers nothing;
 * - a block whose header was refused is passed over, as the decoder itself
 *   passes over an IMA ADPCM block whose header it refuses, and the reading
 *   goes on with the next block; a block shorter than its header cannot be
 *   passed over and ends the stream;
 * - a seek that starts on a refused block first goes back to the first frame
 *   (the decoder then decodes forward to the target, and fails at a refused
 *   block on the way instead of decoding it).
 * Every other WAV format is read and sought as before. */

enum { ZORV_MSADPCM_COEFFICIENTS = 7 };

static ma_bool32 zorv_is_msadpcm(const ma_wav* wav) {
    return wav->dr.translatedFormatTag == MA_DR_WAVE_FORMAT_ADPCM;
}

static ma_bool32 zorv_msadpcm_refused(const ma_dr_wav* dr) {
    return dr->msadpcm.predictor[0] >= ZORV_MSADPCM_COEFFICIENTS ||
           (dr->channels == 2 && dr->msadpcm.predictor[1] >= ZORV_MSADPCM_COEFFICIENTS);
}

/* The frames that the decoder can still deliver from the current block; at
 * the start of a block one frame, so that its header is read first alone. */
static ma_uint64 zorv_msadpcm_frames_in_block(const ma_dr_wav* dr) {
    const ma_uint64 framesPerByte = dr->channels == 1 ? 2 : 1;
    if (dr->msadpcm.cachedFrameCount == 0 && dr->msadpcm.bytesRemainingInBlock == 0) return 1;
    return dr->msadpcm.cachedFrameCount + dr->msadpcm.bytesRemainingInBlock * framesPerByte;
}

/* Skips the rest of a block whose header was refused; false when it cannot. */
static ma_bool32 zorv_msadpcm_pass_over(ma_dr_wav* dr) {
    const ma_uint32 rest = dr->msadpcm.bytesRemainingInBlock;
    /* More than a whole block left: the block is shorter than its header. */
    if (rest > dr->fmt.blockAlign) return MA_FALSE;
    if (rest > 0 && !dr->onSeek(dr->pUserData, (int)rest, ma_dr_wav_seek_origin_current)) return MA_FALSE;
    dr->msadpcm.bytesRemainingInBlock = 0;
    dr->msadpcm.cachedFrameCount = 0;
    dr->msadpcm.predictor[0] = 0;
    dr->msadpcm.predictor[1] = 0;
    return MA_TRUE;
}

static ma_result zorv_msadpcm_read(ma_wav* wav, void* out, ma_uint64 frameCount, ma_uint64* framesRead) {
    const ma_uint32 frameBytes = ma_get_bytes_per_frame(wav->format, wav->dr.channels);
    ma_uint64 total = 0;
    ma_result result = MA_SUCCESS;
    while (total < frameCount) {
        if (zorv_msadpcm_refused(&wav->dr) && !zorv_msadpcm_pass_over(&wav->dr)) break;
        ma_uint64 want = frameCount - total;
        const ma_uint64 inBlock = zorv_msadpcm_frames_in_block(&wav->dr);
        if (want > inBlock) want = inBlock;
        ma_uint64 got = 0;
        result = ma_wav_ds_read((ma_data_source*)wav, out != NULL ? (ma_uint8*)out + total * frameBytes : NULL, want,
                                &got);
        total += got;
        if (got == 0 && !zorv_msadpcm_refused(&wav->dr)) break;
        if (result != MA_SUCCESS && result != MA_AT_END) break;
    }
    if (framesRead != NULL) *framesRead = total;
    if (total > 0) return MA_SUCCESS;
    return result != MA_SUCCESS ? result : MA_AT_END;
}

static ma_result zorv_wav_read(ma_data_source* source, void* out, ma_uint64 frameCount, ma_uint64* framesRead) {
    ma_wav* wav = (ma_wav*)source;
    if (!zorv_is_msadpcm(wav)) return ma_wav_ds_read(source, out, frameCount, framesRead);
    return zorv_msadpcm_read(wav, out, frameCount, framesRead);
}

static ma_result zorv_wav_seek(ma_data_source* source, ma_uint64 frame) {
    ma_wav* wav = (ma_wav*)source;
    if (zorv_is_msadpcm(wav) && zorv_msadpcm_refused(&wav->dr) && !ma_dr_wav_seek_to_first_pcm_frame(&wav->dr))
        return MA_ERROR;
    return ma_wav_ds_seek(source, frame);
}

__attribute__((constructor)) static void zorv_guard_wav_decoder(void) {
    g_ma_wav_ds_vtable.onRead = zorv_wav_read;
    g_ma_wav_ds_vtable.onSeek = zorv_wav_seek;
}

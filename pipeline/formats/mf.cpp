// The Media Foundation reader's backend and track lister. The extension test
// is the reader's own (pipeline/sourcereader/mfreader.h), the guarded open is
// in pipeline/sourcereader/mfopen.*, the stream listing in
// pipeline/sourcereader/mfstreams.*.
#include "pipeline/backends.h"
#include "pipeline/formats.h"
#include "pipeline/sourcereader/mfopen.h"
#include "pipeline/sourcereader/mfstreams.h"

namespace {
struct MfBackendEntries {
    static ma_result initFile(const std::u16string& path, ma_data_source** out) { return mfBackendInitFile(path, out); }
    static void onUninit(void* userData, ma_data_source* source, const ma_allocation_callbacks* allocation) {
        mfBackendUninit(userData, source, allocation);
    }
};
}  // namespace

std::vector<AudioTrackInfo> mfAudioTracksForListing(const std::u16string& address,
                                                    const std::vector<Mp4Track>* mp4Tracks) {
    return listMfAudioTracks(address, mp4Tracks);
}

const ma_decoding_backend_vtable MfBackend = backend::makeVtable<MfBackendEntries>();

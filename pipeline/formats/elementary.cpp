// The raw AC-3/E-AC-3/DTS reader's backend.
#include "containers/elementary/elementaryaudio.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"

namespace {
// The extension test alone decides, so content is not sniffed here. The open ignores the address,
// and a preferred track therefore has no effect on this reader.
bool elementaryGate(const std::string& address) { return isElementaryAudioExtension(address); }
bool openElementary(ElementaryAudioFile& reader, const std::u16string& path, const std::string&) {
    return reader.open(path);
}
}  // namespace

const ma_decoding_backend_vtable ElementaryAudioBackend =
    backend::makeVtable<backend::ReaderBackend<ElementaryAudioFile, elementaryGate, openElementary>>();

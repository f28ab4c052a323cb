// The FLV reader's backend.
#include <cstring>

#include "containers/flv/flvdemuxer.h"
#include "core/text.h"
#include "mediainfo/sniff.h"
#include "net/opener.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"

namespace {
// The name is tested first, so only stream addresses without an FLV extension are sniffed; other
// addresses without one are refused. Nothing recognised comes back as null, which must be ruled
// out before strcmp.
bool flvGate(const std::string& address) {
    if (isFlvExtension(address)) return true;
    if (!isStreamAddress(address)) return false;
    const char* sniffed = sniffAddress(utf8ToWide(address));
    return sniffed != nullptr && std::strcmp(sniffed, ".flv") == 0;
}
bool openFlv(FlvDemuxer& reader, const std::u16string& path, const std::string& address) {
    return reader.open(path, preferredTrackFor(address));
}
}  // namespace

const ma_decoding_backend_vtable FlvBackend = backend::makeVtable<backend::ReaderBackend<FlvDemuxer, flvGate, openFlv>>();

// The CAF reader's backend.
#include "containers/caf/cafreader.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"

namespace {
// Goes by the name alone, with no sniffing. The open ignores its address argument, so no preferred
// track is looked up for CAF.
bool cafGate(const std::string& address) { return isCafExtension(address); }
bool openCaf(CafReader& reader, const std::u16string& path, const std::string&) { return reader.open(path); }
}  // namespace

const ma_decoding_backend_vtable CafBackend = backend::makeVtable<backend::ReaderBackend<CafReader, cafGate, openCaf>>();

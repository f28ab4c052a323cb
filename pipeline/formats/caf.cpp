// The CAF reader's backend and extension test.
#include "pipeline/backends.h"
#include "pipeline/formats.h"
#include "pipeline/sniff.h"

namespace {
bool cafGate(const std::string& address) { return isCafExtension(address); }
}  // namespace

// Placeholder until the CAF reader defines it.
bool isCafExtension(const std::string& address) { return matchesExtension(address, {".caf"}); }

// Pending: the reader is not part of the build yet.
const ma_decoding_backend_vtable CafBackend = backend::makeVtable<backend::PendingBackend<cafGate>>();

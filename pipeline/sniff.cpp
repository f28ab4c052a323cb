#include "pipeline/sniff.h"

// Content sniffing is not part of the build yet: nothing is recognised, and no
// address matches a container reader's extensions (no such reader exists yet).
const char* sniffLocalFile(const std::string& /*address*/) { return nullptr; }

bool matchesExtension(const std::string& /*address*/, const std::vector<const char*>& /*extensions*/) {
    return false;
}

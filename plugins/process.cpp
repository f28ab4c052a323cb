#include "plugins/process.h"

namespace plugins {

void wipe(std::string& bytes) {
    // Through a volatile pointer, so the stores are not dropped as dead.
    volatile char* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace plugins

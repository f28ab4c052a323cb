/*
 * Loads a library and looks up its functions, gathering each failure as text in error_.
 */
#include "platform/sharedlib.h"

#include <dlfcn.h>

namespace platform {

SharedLibrary::SharedLibrary(const char* soname) {
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : std::string(soname) + ": cannot be opened";
    }
}

void* SharedLibrary::symbol(const char* name) {
    // After a failed open, error_ keeps the open's message alone, with no "missing" entry per
    // function.
    if (handle_ == nullptr) return nullptr;
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) {
        // Two failed lookups after a good open read "missing a; missing b".
        if (!error_.empty()) error_ += "; ";
        error_ += std::string("missing ") + name;
    }
    return address;
}

}  // namespace platform

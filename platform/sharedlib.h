#pragma once
// Shared libraries opened when first needed, by the soname the build found:
// the program is not linked against libcurl or libavcodec, so a run that makes
// no HTTP request and decodes nothing through libavcodec never loads them (nor
// the hundred libraries they pull in). A library is never closed, since threads
// of it may still run while the process exits.
#include <string>

namespace platform {

class SharedLibrary {
public:
    // Opens the library (symbols bound at once, kept local to it); loaded()
    // tells whether it opened and error() why not.
    explicit SharedLibrary(const char* soname);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    // Points fn at the library's function of that name; false (and fn null)
    // when the library did not open or has no such function. A missing one is
    // added to error().
    template <class F>
    bool bind(F*& fn, const char* name) {
        fn = reinterpret_cast<F*>(symbol(name));
        return fn != nullptr;
    }

private:
    void* symbol(const char* name);

    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace platform

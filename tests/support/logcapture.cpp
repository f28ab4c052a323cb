#include "logcapture.h"

#include <cstdlib>

#include "core/log.h"

namespace testutil {

LogCapture::LogCapture() {
    setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
    logStart("test");
}

LogCapture::~LogCapture() {
    logStop();
    unsetenv("LOCALAPPDATA");
}

std::string LogCapture::text() const { return logTail(0); }

size_t LogCapture::count(const std::string& needle) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace testutil

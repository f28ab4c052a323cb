#pragma once
// The "file:" URL to path conversion: "file:///path", "file://localhost/path"
// or "file:/path", percent escapes decoded as UTF-8. Any other host is refused
// (it would name another machine), and so is a relative form, a decoded byte
// below 0x20 or 0x7F, and a result that is not well-formed UTF-8.
#include <string>

namespace platform {

// The UTF-8 path of a "file:" URL (scheme letters without case), or empty.
std::string pathFromFileUrl(const std::string& url);

}  // namespace platform

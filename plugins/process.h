#pragma once
// The plugin's child process and the byte transport to and from it.
#include <string>

namespace plugins {

// Overwrites every byte of the string with 0; the length stays as it was.
// Used for protocol lines once they are written or refused, so request text
// (which may hold a password) does not linger in freed memory.
void wipe(std::string& bytes);

}  // namespace plugins

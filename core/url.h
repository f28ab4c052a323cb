#pragma once
// Resolution of references found in network data (redirect targets, playlist
// entries) into absolute http(s) addresses. Pure; safe on any thread.
#include <string>

// The absolute address of reference against the address of the document that
// holds it, or an empty string when it cannot be resolved or the result is not
// a plain, well-formed http(s) address of at most 2000 bytes. "." and ".."
// segments are kept as they are.
std::string resolveUrl(const std::string& base, const std::string& reference);

// A plain, well-formed http(s) address: 7 to 2000 bytes, an "http://" or
// "https://" prefix (letters without case), a host that is not empty, no byte
// at or below 0x20 nor 0x7F, and strict UTF-8.
bool isValidHttpUrl(const std::string& url);

#pragma once
// The media-address opener: from the form of an address alone it picks the
// source that serves it (a local file, a window of a local archive, plugin
// media under a virtual address, an HLS playlist or an HTTP resource). It never
// throws for a bad address: it answers no source and, on the branches that have
// one, a Czech error text. Runs on the caller's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/bytesource.h"

// The cursor through which a container reader reads its source.
struct ByteReader {
    std::unique_ptr<io::ByteSource> source;
    uint64_t position = 0;
};

// An owned source, or empty; *error (when given) is replaced only on failure and
// only on the branches that have a text.
std::unique_ptr<io::ByteSource> openByteSource(const std::u16string& address, std::string* error);
std::unique_ptr<io::ByteSource> openByteSourceUtf8(const std::string& address, std::string* error);
// A local file (links followed; anything but a regular file is refused); no error text.
std::unique_ptr<io::ByteSource> openFileByteSource(const std::u16string& path);
// openByteSource wrapped in a reader at position 0, or empty.
std::unique_ptr<ByteReader> openByteReader(const std::u16string& address, std::string* error);
// "oneplay://" (case matters) and "http://" or "https://" (letters without case) addresses.
bool isStreamAddress(const std::string& address);

// Records a "zorvzip:" cut-out under its whole address, replacing an older one.
void registerCutOut(const std::u16string& address, const CutOut& cutOut);

// A seam for tests: an installed opener is offered every address first (as
// UTF-8) by openByteSource and openByteSourceUtf8. When it answers true the
// address is its own, and out (which may stay empty: a failed open) is the
// result; false leaves the address to the opener above. The program never
// installs one; tests/support/memsource.h does. An empty function removes it.
using TestByteSourceOpener = std::function<bool(const std::string& address, std::unique_ptr<io::ByteSource>& out)>;
void setTestByteSourceOpener(TestByteSourceOpener opener);

#pragma once
// What the container-reader targets share: the input served as an in-memory
// byte source in one of the three ways a reader meets its bytes. One byte of
// the input chooses:
//   0      a source of known size (a local file),
//   1      a source of unknown size (a live HTTP body),
//   other  data arriving in steps: unknown size, and every read comes back
//          short, with at most 1 to 254 bytes.
// A reader target typically reads that byte, serves the rest and opens it:
//
//     fuzz::Input in(data, size);
//     fuzz::serveInput("mem://fuzz.mkv", in.byte(), in.rest());
//     ... open the reader on u"mem://fuzz.mkv", list its tracks, read and seek ...
//
// or hands a source straight to a parser with fuzz::inputSource.
#include <cstdint>
#include <memory>
#include <string>

#include "core/bytesource.h"
#include "memsource.h"

namespace fuzz {

// The media of an address that serves these bytes in the chosen way.
testutil::MemoryMedia inputMedia(uint8_t arrival, std::string bytes);

// A byte source over the bytes.
std::unique_ptr<io::ByteSource> inputSource(uint8_t arrival, std::string bytes);

// Registers the bytes under a "mem://" address, so that openByteSource and
// openByteReader (and every reader that opens an address) get them; the
// memory opener is installed once for the process, and each call replaces
// what the address held.
void serveInput(const std::string& address, uint8_t arrival, std::string bytes);

}  // namespace fuzz

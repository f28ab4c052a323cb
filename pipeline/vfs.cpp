#include "pipeline/vfs.h"

// The byte-source adapter is not part of the build yet: no table, so an http(s)
// address is not retried through it.
ma_vfs* byteSourceVfs() { return nullptr; }

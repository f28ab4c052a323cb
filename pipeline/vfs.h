#pragma once
// miniaudio's file-system callbacks over the media stack's byte sources.
#include <miniaudio.h>

// The callback table, or null while there is none.
ma_vfs* byteSourceVfs();

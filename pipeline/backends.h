#pragma once
// The table of custom decoding backends that a track decoder tries, in order.
#include <miniaudio.h>

// Fills the configuration's custom-backend list, its count and the backends'
// user data (null), and for some addresses its encoding format. address: UTF-8,
// or null.
void chooseBackends(ma_decoder_config& config, const char* address);

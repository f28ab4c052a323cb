#include "pipeline/backends.h"

// No container reader is part of the build yet: the list stays empty and the
// encoding format unset, so miniaudio's built-in decoders do all the work.
void chooseBackends(ma_decoder_config& config, const char* /*address*/) {
    config.ppCustomBackendVTables = nullptr;
    config.customBackendCount = 0;
    config.pCustomBackendUserData = nullptr;
}

#include "core/mmcss.h"

thread_local MmcssTaskHandle mmcssTaskHandle;

namespace {

void revert(MmcssTaskHandle& slot) {
    if (slot.handle == nullptr) return;  // nothing registered: the entry points are not even looked up
    const AvrtApi& api = avrtApi();
    if (api.revertCharacteristics != nullptr) api.revertCharacteristics(slot.handle);
    slot.handle = nullptr;
}

}  // namespace

const AvrtApi& avrtApi() {
    // Nothing to load on this platform: the record stays without module and entry points.
    static const AvrtApi api;
    return api;
}

MmcssTaskHandle::~MmcssTaskHandle() { revert(*this); }

void revertThreadMmcss() { revert(mmcssTaskHandle); }

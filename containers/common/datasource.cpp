/*
 * Holds the parts of the shared data source that need no reader type: connecting and disconnecting
 * miniaudio's base object, and the exception and format answers of the callbacks.
 */
#include "containers/common/datasource.h"

#include <exception>

namespace containers {

DataSource::~DataSource() { unpublish(); }

bool DataSource::publishWith(const ma_data_source_vtable* vtable) {
    unpublish();
    ma_data_source_config config = ma_data_source_config_init();
    config.vtable = vtable;
    if (ma_data_source_init(&config, &base) != MA_SUCCESS) return false;
    // Stored after the initialisation, so a thread that sees true also sees a complete base.
    published_.store(true, std::memory_order_release);
    return true;
}

void DataSource::unpublish() {
    // Only the call that turns the flag off uninitialises base, so repeated calls do nothing.
    if (!published_.exchange(false, std::memory_order_acq_rel)) return;
    ma_data_source_uninit(&base);
}

ma_result resultOfCurrentException() noexcept {
    try {
        // Rethrows the exception being handled, so this must be called from inside a catch block.
        throw;
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (...) {
        return kError;
    }
}

ma_result answerDataFormat(const DataSource& source, ma_format* format, ma_uint32* channels, ma_uint32* sampleRate,
                           ma_channel* channelMap, size_t channelMapCap) noexcept {
    const uint32_t ch = source.channels();
    if (format != nullptr) *format = ma_format_f32;
    if (channels != nullptr) *channels = ch;
    if (sampleRate != nullptr) *sampleRate = source.sampleRate();
    if (channelMap != nullptr && channelMapCap > 0)
        ma_channel_map_init_standard(ma_standard_channel_map_default, channelMap, channelMapCap, ch);
    return kSuccess;
}

}  // namespace containers

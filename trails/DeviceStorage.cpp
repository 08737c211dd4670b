/*
 * Gets free space from the platform bridge, folding a reported error and a thrown exception into
 * one logged -1, and turns byte counts into short text.
 */
#include "trails/DeviceStorage.h"

#include <exception>

#include "app/AppLog.h"
#include "platform/Services.h"
#include "platform/Text.h"
#include "platform/android/System.h"

namespace cadro {

std::int64_t DeviceStorage::AvailableBytes(const std::string& path) {
    std::string error;
    try {
        const platform::android::FreeSpace space = platform::Services::GetSystem().AvailableBytes(path);
        if (space.Known()) return space.bytes;
        error = space.error;
    } catch (const std::exception& e) {
        // No bridge installed, or the bridge itself failed: callers only need "not known".
        error = e.what();
    }
    AppLog::Add("Free space unknown: " + error);
    return -1;
}

std::string DeviceStorage::Format(std::int64_t bytes) {
    // The exact byte count picks the unit: 1610612736 bytes are 1.5 GiB and show one decimal,
    // while 524288000 bytes show as "500 MB".
    if (bytes < GiB) return platform::Text::FormatFixed(static_cast<double>(bytes) / MiB, 0) + " MB";
    return platform::Text::FormatFixed(static_cast<double>(bytes) / GiB, 1) + " GB";
}

}  // namespace cadro

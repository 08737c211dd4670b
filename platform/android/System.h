#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::android {

// Free bytes on a volume, or the reason the query failed.
struct FreeSpace {
    std::int64_t bytes = -1;
    std::string error;  // empty on success
    bool Known() const { return error.empty(); }
};

// The Android system calls the app makes. On the desktop: SDK level 0 (unless set), every
// permission granted, free space from statvfs.
class System {
public:
    virtual ~System() = default;
    // Build.VERSION.SDK_INT; 0 where there is no Android.
    virtual int SdkLevel() const = 0;
    virtual bool HasPermission(std::string_view permission) const = 0;
    // Asks the user; the answer shows in HasPermission later.
    virtual void RequestPermission(std::string_view permission) = 0;
    // StatFs(path).getAvailableBytes().
    virtual FreeSpace AvailableBytes(const std::string& path) const = 0;
    // The device's name as the user knows it.
    virtual std::string DeviceName() const = 0;
};

}  // namespace platform::android

#pragma once

#include "platform/android/System.h"

namespace platform::android {

// The desktop stand-in for Android: SDK level from $CADRO_SDK_LEVEL (0 when unset), every
// permission granted, free space from statvfs, the host name as the device name.
class DesktopSystem final : public System {
public:
    DesktopSystem();
    int SdkLevel() const override { return sdkLevel; }
    bool HasPermission(std::string_view) const override { return true; }
    void RequestPermission(std::string_view) override {}
    FreeSpace AvailableBytes(const std::string& path) const override;
    std::string DeviceName() const override;

private:
    int sdkLevel = 0;
};

}  // namespace platform::android

/*
 * Answers system queries from public fields that a test sets directly, and notes which permissions
 * were asked for. A request shows up in HasPermission at once unless `grantOnRequest` is off.
 */
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/android/System.h"

namespace platform::testing {

// Scripted Android system: free space per path (or a failure), granted permissions, device name.
class FakeSystem final : public android::System {
public:
    int SdkLevel() const override { return sdkLevel; }
    bool HasPermission(std::string_view permission) const override {
        return granted.count(std::string(permission)) > 0;
    }
    void RequestPermission(std::string_view permission) override {
        // Noted even when the grant is withheld; being a set, it keeps neither repeats nor order.
        requested.insert(std::string(permission));
        if (grantOnRequest) granted.insert(std::string(permission));
    }
    android::FreeSpace AvailableBytes(const std::string& path) const override {
        // A set error wins over every path, including those listed in `freeBytes`.
        if (freeSpaceError) return android::FreeSpace{-1, *freeSpaceError};
        auto it = freeBytes.find(path);
        return android::FreeSpace{it != freeBytes.end() ? it->second : defaultFreeBytes, {}};
    }
    std::string DeviceName() const override { return deviceName; }

    int sdkLevel = 0;
    std::set<std::string> granted;
    std::set<std::string> requested;
    bool grantOnRequest = true;
    std::map<std::string, std::int64_t> freeBytes;
    // 64 GiB; the shift needs the 64-bit type, as the result doesn't fit in a 32-bit int.
    std::int64_t defaultFreeBytes = std::int64_t{64} << 30;
    std::optional<std::string> freeSpaceError;
    std::string deviceName = "Test Phone";
};

}  // namespace platform::testing

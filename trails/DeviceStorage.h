#pragma once

#include <cstdint>
#include <string>

namespace cadro {

// The phone's free space, and sizes for people.
class DeviceStorage {
public:
    // Free bytes for the app on the volume of `path`; -1 when the query fails (logged).
    static std::int64_t AvailableBytes(const std::string& path);
    // "<n> MB" below 1 GiB, else "<x.y> GB", with the locale's decimal separator.
    static std::string Format(std::int64_t bytes);

    static constexpr std::int64_t MiB = std::int64_t{1} << 20;
    static constexpr std::int64_t GiB = std::int64_t{1} << 30;
};

}  // namespace cadro

#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/Event.h"

namespace cadro {

// The app-wide choices in the settings store. Every setter stores and flushes at once.
// Main thread only.
class CadroPrefs {
public:
    // The servers the rider can choose from (bare host names); the first is the default.
    static const std::array<std::string, 4>& ServerHosts();
    // Raised after a new server host has been stored.
    static platform::Event<> ServerHostChanged;

    static std::string ServerHost();
    static void SetServerHost(std::string_view host);

    static std::string UserName();
    static void SetUserName(std::string_view name);

    // This installation's 12 lower-case hexadecimal digits, made on first read.
    static std::string InstallId();

    static std::string CustomGroup();
    static void SetCustomGroup(std::string_view group);

    static int RideMode();
    static void SetRideMode(int mode);

    static std::string RideAudio();
    static void SetRideAudio(std::string_view selection);

    // Parses the deployment list "a,b,c,d" (or with ';'); missing entries repeat
    // the first host, extra entries are ignored.
    static std::array<std::string, 4> ParseHosts(std::string_view list);

private:
    static void StoreText(std::string_view key, std::string_view value);
};

}  // namespace cadro

/*
 * Reads and writes the app's choices in the settings store, with a fallback for each value that is
 * not stored yet. Nothing is cached here except the list of servers, which is parsed once from a
 * build-time define; the other getters go to the store at each call. Text setters share StoreText,
 * which writes and flushes. Changing the server also raises an event, after the store is up to
 * date, so a handler that calls ServerHost reads the stored choice.
 */
#include "app/CadroPrefs.h"

#include <cstdio>
#include <random>

#include "platform/Services.h"
#include "platform/SettingsStore.h"
#include "platform/Text.h"
#include "platform/android/System.h"

#ifndef CADRO_SERVER_HOSTS
#define CADRO_SERVER_HOSTS "localhost"
#endif

namespace cadro {

namespace {
platform::SettingsStore& Store() { return platform::Services::GetSettings(); }
}  // namespace

platform::Event<> CadroPrefs::ServerHostChanged;

// Cuts the list at each separator, trims the piece and skips it when empty, then fills the free
// places with the first host. "a, b;;c" gives a, b, c, a; a list without any name gives
// "localhost" four times.
std::array<std::string, 4> CadroPrefs::ParseHosts(std::string_view list) {
    std::array<std::string, 4> hosts;
    std::size_t filled = 0;
    while (filled < hosts.size() && !list.empty()) {
        auto end = list.find_first_of(",;");
        std::string host = platform::Text::Trim(list.substr(0, end));
        if (!host.empty()) hosts[filled++] = std::move(host);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    if (filled == 0) hosts[filled++] = "localhost";
    for (std::size_t i = filled; i < hosts.size(); ++i) hosts[i] = hosts[0];
    return hosts;
}

const std::array<std::string, 4>& CadroPrefs::ServerHosts() {
    static const std::array<std::string, 4> hosts = ParseHosts(CADRO_SERVER_HOSTS);
    return hosts;
}

void CadroPrefs::StoreText(std::string_view key, std::string_view value) {
    Store().SetString(key, value);
    Store().Save();
}

std::string CadroPrefs::ServerHost() {
    const auto& hosts = ServerHosts();
    // A stored host counts only while it is still in the list. After a build with other servers
    // the first host is returned instead, and the stored text stays as it was.
    std::string stored = Store().GetString("server_host", hosts[0]);
    for (const auto& host : hosts) {
        if (stored == host) return stored;
    }
    return hosts[0];
}

void CadroPrefs::SetServerHost(std::string_view host) {
    if (host == ServerHost()) return;
    StoreText("server_host", host);
    ServerHostChanged.Raise();
}

std::string CadroPrefs::UserName() {
    // Tests for the key and not for an empty text, so the device's name stands in only until a
    // name has been stored.
    if (!Store().HasKey("user_name")) return platform::Services::GetSystem().DeviceName();
    return Store().GetString("user_name");
}

void CadroPrefs::SetUserName(std::string_view name) { StoreText("user_name", name); }

std::string CadroPrefs::InstallId() {
    std::string id = Store().GetString("install_id");
    if (!id.empty()) return id;
    std::random_device random;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    char hex[33] = {};
    // Each call writes two digits and a terminator that the next call overwrites; 16 bytes make 32
    // digits, and the 33rd place holds the last terminator. Only the first 12 digits become the
    // id, which is stored before it is returned so that later calls find the same one.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + i * 2, 3, "%02x", byte(random));
    id.assign(hex, 12);
    StoreText("install_id", id);
    return id;
}

std::string CadroPrefs::CustomGroup() { return Store().GetString("custom_group", "test"); }

void CadroPrefs::SetCustomGroup(std::string_view group) { StoreText("custom_group", group); }

int CadroPrefs::RideMode() { return Store().GetInt("ride_mode", 0); }

void CadroPrefs::SetRideMode(int mode) {
    Store().SetInt("ride_mode", mode);
    Store().Save();
}

std::string CadroPrefs::RideAudio() { return Store().GetString("ride_music", "off"); }

void CadroPrefs::SetRideAudio(std::string_view selection) { StoreText("ride_music", selection); }

}  // namespace cadro

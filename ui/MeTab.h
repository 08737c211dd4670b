#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ui/UiPage.h"

namespace cadro {

struct RideSummary;

// The last tab: the login (server, the rider's or the guest's name, log in or out), the kept
// rides, and what the app keeps on the phone with the one way to clear it, after which the app
// closes.
class MeTab final : public UiPage {
public:
    static constexpr double MeasureSeconds = 3;
    // The rides the list shows, newest first.
    static constexpr std::size_t MaxRides = 20;
    static constexpr const char* ClearMessage =
        "Deletes the downloaded videos, the music on this phone, covers and saved lists, and stops any downloads. "
        "What's on the server can be downloaded again. Then cadro closes; open it again to start fresh. Your "
        "settings and login stay.";

    MeTab(platform::ui::Element root, CadroUI& ui);

    void OnShow() override;
    void Tick(float deltaTime) override;

    void LoginOrLogout();
    void AskClearCache();
    void ClearCache();
    void ShowStorage();
    void ShowRides();

    // "< 1 MB" from 1 byte to just under 1 MiB; otherwise the phone's format (also for 0).
    static std::string Size(std::int64_t bytes);
    // "" for none, else " · 1 video", " · 3 videos".
    static std::string Count(std::int32_t count, std::string_view word);
    // The clear-cache message, with the warning about `phoneOnly` tracks not on the server.
    static std::string ClearCacheMessage(int phoneOnly);
    // The file manager's address of the folder holding `file`.
    // The folder in the desktop's file manager (logged when nothing takes it).
    static void ShowFolder(const std::filesystem::path& folder);

private:
    // A foldout and the title it was given last: written only when it changes.
    struct Title {
        platform::ui::FoldoutElement fold;
        std::string shown;
    };
    // Its name while open; the name and the summary while closed (unless the summary is empty).
    static void ShowTitle(Title& title, std::string_view name, const std::string& summary);
    static double Now();
    void ShowGuestName();
    void AskRide(const RideSummary& ride);
    void AskDeleteRide(const std::filesystem::path& path);

    Title loginTitle;
    platform::ui::Label server;
    platform::ui::Label user;
    platform::ui::TextField guestName;
    platform::ui::Label guestTag;
    platform::ui::Button loginLogout;
    Title ridesTitle;
    platform::ui::Element rides;
    platform::ui::Label ridesEmpty;
    Title storageTitle;
    platform::ui::Label storageVideos, storageMusic, storageOther, storageTotal, storageFree;
    double measureAt = 0;
    std::int64_t usedBytes = 0;
    std::size_t rideCount = 0;
    bool writingGuestName = false;
};

}  // namespace cadro

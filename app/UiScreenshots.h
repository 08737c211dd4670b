#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/LoginFile.h"
#include "platform/Component.h"
#include "platform/Routine.h"

class QWidget;

namespace cadro {

class CadroUI;
class UiPage;
class TrailCatalog;
class TrailPlayer;

// `cadro --screenshots DIR`: walks the real UI of the running app and saves the window as PNG
// files in DIR: the start screen, a login (or a guest), the simulated sensors paired in the
// devices tab, every main-screen tab, each dialog kind, in portrait and landscape, then a ride in
// landscape (of a downloaded trail, downloading one when none is); then it quits the app (status 1 when a
// picture could not be saved). The app runs against whatever server it is pointed at, so the
// pictures show that server's trails and the group connection as they really are.
class UiScreenshots final : public platform::Component {
public:
    using Login = LoginFile;
    // The sizes of the window, in units.
    static constexpr int Short = 450;
    static constexpr int Long = 800;

    UiScreenshots(CadroUI& ui, QWidget& window, std::filesystem::path folder, std::optional<Login> login,
                  TrailCatalog* trails, TrailPlayer* player)
        : ui(ui), window(window), folder(std::move(folder)), login(std::move(login)), trails(trails), player(player) {}

protected:
    void Start() override;
    void OnDestroy() override;

private:
    platform::Routine Tour();
    platform::Routine Resize(int width, int height);
    platform::Routine DevicesClosed(const UiPage& tab);
    platform::Routine LogIn();
    platform::Routine PairSensors();
    platform::Routine LiveReadings();
    platform::Routine Ride();
    void Shoot(const std::string& name);

    CadroUI& ui;
    QWidget& window;
    const std::filesystem::path folder;
    const std::optional<Login> login;
    TrailCatalog* trails;
    TrailPlayer* player;
    int saved = 0;
    int failed = 0;
};

}  // namespace cadro

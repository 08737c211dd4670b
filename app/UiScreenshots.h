#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/Component.h"
#include "platform/Routine.h"

class QWidget;

namespace cadro {

class CadroUI;
class UiPage;
class TrailCatalog;
class TrailPlayer;

// `cadro --screenshots DIR`: walks the real UI of the running app and saves the window as PNG
// files in DIR: the start screen, a login (or a guest), every main-screen tab, each dialog kind,
// in portrait and landscape, then a ride in landscape; then it quits the app (status 1 when a
// picture could not be saved). The app runs against whatever server it is pointed at, so the
// pictures show that server's trails and the group connection as they really are.
class UiScreenshots final : public platform::Component {
public:
    struct Login {
        std::string email;
        std::string password;
    };
    // The sizes of the window, in units.
    static constexpr int Short = 450;
    static constexpr int Long = 800;

    UiScreenshots(CadroUI& ui, QWidget& window, std::filesystem::path folder, std::optional<Login> login,
                  TrailCatalog* trails, TrailPlayer* player)
        : ui(ui), window(window), folder(std::move(folder)), login(std::move(login)), trails(trails), player(player) {}

    // A login file as the server's demo data writes it ("email: ..." and "password: ..." lines);
    // none when it cannot be read or lacks either line.
    static std::optional<Login> ReadLogin(const std::filesystem::path& file);

protected:
    void Start() override;

private:
    platform::Routine Tour();
    platform::Routine Resize(int width, int height);
    platform::Routine DevicesClosed(const UiPage& tab);
    platform::Routine LogIn();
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

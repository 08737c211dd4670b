#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/Routine.h"
#include "platform/Screen.h"
#include "platform/Component.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/Element.h"

class QObject;

namespace platform::ui {
class Input;
class Panel;
}  // namespace platform::ui

namespace cadro {

class CadroApp;
class MainScreen;
class RideScreen;
class StartScreen;
class TrailEntry;
class UiPage;

// The root of the user interface: the panel with the theme, the three screens (one shown at a
// time), the one modal dialog, the screen's shape and safe area, landscape during rides, the back
// key, and the tick of the shown screen. A component on the app's object; main thread only.
// Each screen is built when it is first wanted (shown or asked for), so that a start builds only
// the screen it shows.
class CadroUI final : public platform::Component {
public:
    static constexpr float ReferenceDpi = 160;
    // After forcing landscape, how long before the screen may turn between its landscape sides.
    static constexpr double LandscapeSettleSec = 0.5;
    static constexpr const char* ThemeName = "UI/CadroTheme";
    static constexpr const char* FontName = "Fonts/NotoSansSC-Regular";
    static constexpr const char* ExpiredMessage = "Your login has expired. Log in again, or continue as a guest.";

    struct Action {
        std::string text;
        std::function<void()> action;
        bool destructive = false;
    };

    CadroUI();
    ~CadroUI() override;

    // Whether a widget application runs, so that a UI can be made.
    static bool CanRun();

    // Builds the UI over the app's components, which outlive it. Throws
    // platform::ui::MissingResource when a layout document of any screen is missing: the UI then
    // stays down. The Chinese font comes later: see AddFallbackFont.
    void Init(CadroApp& app);
    // Adds the Chinese font as the panel's fallback (or logs that it is missing), once. Adding it
    // reads the font's file and scans its glyphs, so Init leaves it until the panel's first paint
    // is out; the texts that need it come from the network after that.
    void AddFallbackFont();

    void ShowStart();
    void ShowMain();
    void StartRide(std::shared_ptr<const TrailEntry> trail);
    // Shows the page. A dialog belongs to the page it was opened over: it closes.
    void Show(UiPage& page);

    // A message ("OK" alone when there is no onConfirm) or a confirmation (dismiss, then confirm).
    void ShowDialog(const std::string& title, const std::string& message, const std::string& confirmText,
                    std::function<void()> onConfirm, bool destructive, const std::string& dismissText);
    // A message with one button of the caller's text that only closes it.
    void ShowMessage(const std::string& title, const std::string& message, const std::string& buttonText);
    // A list of actions, then "Cancel".
    void ShowActions(const std::string& title, const std::string& message, const std::vector<Action>& actions);
    void CloseDialog();

    bool IsReady() const { return panel != nullptr; }
    float Scale() const { return scale; }
    platform::ui::Element Root() const;
    // The open dialog's backdrop; empty when none is open.
    platform::ui::Element Dialog() const { return dialog; }
    UiPage* Current() const { return current; }
    StartScreen& Start() const { return Built(startScreen, "StartScreen"); }
    MainScreen& Main() const { return Built(mainScreen, "MainScreen"); }
    RideScreen& Ride() const { return Built(rideScreen, "RideScreen"); }
    CadroApp& App() const { return *app; }
    // Opens the URL in the system's browser (logged when it cannot).
    void OpenUrl(const std::string& url);
    // The per-frame input the pages read (the pull gesture).
    platform::ui::Input& GetInput() const { return *input; }

protected:
    void Update() override;
    void OnDestroy() override;

private:
    // The screen, built first if it is not yet.
    template <typename Page>
    Page& Built(std::unique_ptr<Page>& screen, const char* name) const;
    void ApplyScreenShape();
    void SetLandscapeOnly(bool landscapeOnly);
    platform::Routine AutoRotationAfter(double seconds);
    void OnSessionExpired();
    platform::ui::Element DialogBox(const std::string& title, const std::string& message);
    void AddDialogButton(const platform::ui::Element& container, const std::string& text, std::function<void()> action,
                         platform::ui::Dialog::Look look);
    void Teardown();

    CadroApp* app = nullptr;
    platform::ui::Input* input = nullptr;
    float scale = 1;
    std::unique_ptr<platform::ui::Panel> panel;  // null until Init has run
    // Built on first use: see Built.
    mutable std::unique_ptr<StartScreen> startScreen;
    mutable std::unique_ptr<MainScreen> mainScreen;
    mutable std::unique_ptr<RideScreen> rideScreen;
    UiPage* current = nullptr;
    platform::ui::Element dialog;
    std::unique_ptr<QObject> firstPaintWatch;  // adds the font after the first paint
    bool fontAdded = false;
    bool loginExpired = false;
    double lastTick = -1;
    platform::Event<>::Token expiredToken = 0;
};

}  // namespace cadro

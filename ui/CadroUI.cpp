/*
 * Runs the interface from start to teardown: Init checks the layout documents and shows the first
 * screen, and Update then drives whichever page is current. Navigation passes through Show, which
 * keeps `current` and page visibility in step, while ShowStart, ShowMain and StartRide first set
 * the orientation and apply the login state. The dialog methods share one `dialog` handle, which
 * also decides who gets the back key. Init must succeed before a screen is asked for, and Teardown
 * undoes it, whether called from OnDestroy, the destructor or a failed Init.
 */
#include "ui/CadroUI.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "app/CadroApp.h"
#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/UrlOpener.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/Documents.h"
#include "platform/ui/Input.h"
#include "platform/ui/Panel.h"
#include "ui/MainScreen.h"
#include "ui/RideScreen.h"
#include "ui/StartScreen.h"
#include "voice/CadroVoice.h"

namespace cadro {

using platform::ui::Button;
using platform::ui::Element;
using platform::ui::Label;

namespace {
// Calls back once, after the widget's first paint has reached its window.
class AfterFirstPaint final : public QObject {
public:
    AfterFirstPaint(QWidget& widget, std::function<void()> then) : then(std::move(then)) {
        widget.installEventFilter(this);
    }

protected:
    // The filter sees the paint before the widget does, so the callback is queued for a later pass
    // of the event loop. The timer is tied to this object: destroying the watcher first drops the
    // call.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !posted) {
            posted = true;
            watched->removeEventFilter(this);
            // The window is flushed after its widgets have painted.
            QTimer::singleShot(0, this, [this] { then(); });
        }
        // False lets the event go on to the widget; true would swallow its paint.
        return false;
    }

private:
    std::function<void()> then;
    bool posted = false;
};
}  // namespace

CadroUI::CadroUI() = default;

CadroUI::~CadroUI() { Teardown(); }

// The cast gives null both when no application exists and when the running one has no widget
// support.
bool CadroUI::CanRun() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

void CadroUI::Init(CadroApp& root) {
    platform::ui::InstallAccessibleRows();
    app = &root;
    input = platform::ui::Toolkit::Current().input;
    if (!input) throw std::logic_error("CadroUI: no input installed");
    platform::Screen& screen = platform::Services::GetScreen();
    // At 320 dpi the scale is 2; at 120 dpi the ratio of 0.75 is raised to 1, so nothing shrinks
    // below its reference size.
    scale = std::max(1.0f, screen.Dpi() / ReferenceDpi);

    auto made = std::make_unique<platform::ui::Panel>(platform::ui::Toolkit::Current().window);
    // A missing theme is only logged and the UI still starts, unlike a missing layout document
    // below.
    if (auto theme = platform::ui::Documents::LoadTheme(ThemeName)) {
        made->SetTheme(*theme);
    } else {
        AppLog::Add(std::string("UI theme missing: Resources/") + ThemeName + ".qss");
    }
    firstPaintWatch = std::make_unique<AfterFirstPaint>(*made->Root().Widget(), [this] { AddFallbackFont(); });
    panel = std::move(made);
    // The shape's classes go on the root before any screen is built: set later, they would
    // restyle every widget below it.
    ApplyScreenShape();
    try {
        // The screens are built later; a missing document must still stop the UI now.
        for (const char* name : {"StartScreen", "MainScreen", "RideScreen"}) {
            platform::ui::Documents::Require(std::string("UI/") + name);
        }
        for (const char* name : MainScreen::TabDocuments) platform::ui::Documents::Require(std::string("UI/") + name);
        if (app->Account()->IsLoggedIn()) {
            ShowMain();
        } else {
            ShowStart();
        }
    } catch (...) {
        // Dropping the panel makes IsReady false again before the caller sees the exception.
        Teardown();
        throw;
    }
    // Subscribed once a screen is up, so the handler has a current page to compare with the ride.
    // A token of 0 tells Teardown there is nothing to unsubscribe.
    expiredToken = app->Account()->SessionExpired.Subscribe([this] { OnSessionExpired(); });
    // The first frame's delta counts from here rather than from the initial -1.
    lastTick = GetHost().Realtime();
}

template <typename Page>
Page& CadroUI::Built(std::unique_ptr<Page>& screen, const char* name) const {
    if (screen) return *screen;
    if (!panel) throw std::logic_error("CadroUI: no screen before Init");
    Element root(platform::ui::Documents::Load(std::string("UI/") + name));
    root.AddClass("screen");
    // Hidden until Show removes the class, so asking for a screen through Main() or Ride() does
    // not display it.
    root.AddClass(Element::Hidden);
    Root().Append(root);
    // Below an open dialog, which stays on top.
    root.Widget()->lower();
    auto& self = const_cast<CadroUI&>(*this);
    screen = std::make_unique<Page>(root, self);
    // Its safe-area elements are new: the next shape pads them.
    panel->ForgetScreenShape();
    self.ApplyScreenShape();
    return *screen;
}

void CadroUI::AddFallbackFont() {
    if (fontAdded || !panel) return;
    // Set before loading, so a missing font is logged once and not tried again.
    fontAdded = true;
    if (auto family = platform::ui::Documents::LoadFont(FontName)) {
        panel->SetFallbackFont(*family);
    } else {
        AppLog::Add(std::string("Chinese font not loaded: Resources/") + FontName);
    }
}

// May run repeatedly: each step leaves an empty state that the next run skips. The subscription
// goes first, so an expiry cannot reach pages being destroyed, and the panel goes last.
void CadroUI::Teardown() {
    if (expiredToken != 0 && app) app->Account()->SessionExpired.Unsubscribe(expiredToken);
    expiredToken = 0;
    current = nullptr;
    dialog = Element();
    firstPaintWatch.reset();
    // Pages first: their views let go of the elements and events they hold.
    rideScreen.reset();
    mainScreen.reset();
    startScreen.reset();
    panel.reset();
}

void CadroUI::OnDestroy() { Teardown(); }

Element CadroUI::Root() const { return panel ? panel->Root() : Element(); }

// --- Screens ---

void CadroUI::Show(UiPage& page) {
    // Showing the current page again does nothing: OnShow is not repeated and an open dialog
    // stays.
    if (current == &page) return;
    platform::ui::Dialog::CloseAll(Root());
    dialog = Element();
    if (current) {
        current->OnHide();
        current->Root().AddClass(Element::Hidden);
    }
    // Set before OnShow, so a page that navigates from there is itself the one hidden.
    current = &page;
    page.Root().RemoveClass(Element::Hidden);
    page.OnShow();
}

void CadroUI::ShowMain() {
    // A login that expired during a ride is acted on here, when the rider heads back to the main
    // screen.
    if (loginExpired) {
        ShowStart();
        return;
    }
    SetLandscapeOnly(false);
    Show(Main());
}

void CadroUI::ShowStart() {
    SetLandscapeOnly(false);
    app->Voice()->Disconnect();
    Show(Start());
    // Outside Show, so the message appears even when the start screen was already current.
    // Clearing the flag shows it once and lets ShowMain through again.
    if (loginExpired) {
        loginExpired = false;
        Start().ShowMessage(ExpiredMessage);
    }
}

void CadroUI::StartRide(std::shared_ptr<const TrailEntry> trail) {
    SetLandscapeOnly(true);
    // The trail is handed over before Show, so it is in place when the page's OnShow runs.
    Ride().SetTrail(std::move(trail));
    Show(Ride());
}

void CadroUI::OnSessionExpired() {
    loginExpired = true;
    // A ride is not interrupted; the flag waits for ShowMain. Before any ride screen is built the
    // pointer is null and differs from the shown page.
    if (current != rideScreen.get()) ShowStart();
}

void CadroUI::OpenUrl(const std::string& url) {
    if (!platform::Services::GetUrls().Open(url)) AppLog::Add("Cannot open the browser for " + url);
}

// --- Orientation and shape ---

void CadroUI::SetLandscapeOnly(bool landscapeOnly) {
    platform::Screen& screen = platform::Services::GetScreen();
    screen.SetAutoRotation(!landscapeOnly, !landscapeOnly, true, true);
    // This stops every routine of the component, so another one started here would be cut off by a
    // change of screen.
    StopAllRoutines();  // a pending return to auto-rotation is dropped
    // Only an upright screen is forced round: 1080 by 2400 turns to LandscapeLeft, while 2400 by
    // 1080 goes straight to auto-rotation.
    if (landscapeOnly && screen.Width() < screen.Height()) {
        screen.SetOrientation(platform::Orientation::LandscapeLeft);
        StartRoutine(AutoRotationAfter(LandscapeSettleSec));
    } else {
        screen.SetOrientation(platform::Orientation::AutoRotation);
    }
}

platform::Routine CadroUI::AutoRotationAfter(double seconds) {
    co_await platform::WaitRealtime(seconds);
    // With portrait disallowed this keeps landscape, free between its two sides.
    platform::Services::GetScreen().SetOrientation(platform::Orientation::AutoRotation);
}

// The orientation classes and the safe-area padding; a frame with an unchanged shape walks nothing.
void CadroUI::ApplyScreenShape() { panel->ApplyScreenShape(platform::Services::GetScreen(), scale); }

// --- Each frame ---

void CadroUI::Update() {
    if (!panel) return;
    const double now = GetHost().Realtime();
    // A clock that steps back gives 0, never a negative delta. A long pause is passed on whole,
    // with no upper limit.
    const float deltaTime = static_cast<float>(std::max(0.0, now - lastTick));
    lastTick = now;
    // Polled before the back key is read and before the page's Tick, so both see this frame's
    // input.
    input->Poll();
    ApplyScreenShape();
    if (input->BackPressedThisFrame()) {
        // An open dialog takes the back press, and the page beneath does not hear of it.
        if (dialog) {
            CloseDialog();
        } else if (current) {
            current->OnBack();
        }
    }
    // `current` is read again because OnBack may have changed the page; the new one then gets this
    // frame's tick.
    if (current) current->Tick(deltaTime);
}

// --- Dialogs ---

Element CadroUI::DialogBox(const std::string& title, const std::string& message) {
    // Replaces any open dialog. The new one is not yet in the tree: callers add their buttons,
    // then append `dialog` to the root.
    CloseDialog();
    const platform::ui::Dialog made(title, message);
    dialog = made.Backdrop();
    return made.Box();
}

void CadroUI::AddDialogButton(const Element& container, const std::string& text, std::function<void()> action,
                              platform::ui::Dialog::Look look) {
    Button button = platform::ui::Dialog::AddButton(container, text, look);
    button.OnTap([this, action = std::move(action)] {
        // Closed before the action runs, so a dialog opened by the action is not the one closed.
        CloseDialog();
        if (action) action();
    });
}

void CadroUI::ShowDialog(const std::string& title, const std::string& message, const std::string& confirmText,
                         std::function<void()> onConfirm, bool destructive, const std::string& dismissText) {
    using Look = platform::ui::Dialog::Look;
    const Element box = DialogBox(title, message);
    const Element row = platform::ui::Dialog::AddButtonRow(box);
    // Without onConfirm both button texts passed in are ignored.
    if (onConfirm) {
        AddDialogButton(row, dismissText, nullptr, Look::Secondary);
        AddDialogButton(row, confirmText, std::move(onConfirm), destructive ? Look::Red : Look::Primary);
    } else {
        AddDialogButton(row, "OK", nullptr, Look::Primary);
    }
    Root().Append(dialog);
}

void CadroUI::ShowMessage(const std::string& title, const std::string& message, const std::string& buttonText) {
    const Element box = DialogBox(title, message);
    AddDialogButton(platform::ui::Dialog::AddButtonRow(box), buttonText, nullptr, platform::ui::Dialog::Look::Primary);
    Root().Append(dialog);
}

void CadroUI::ShowActions(const std::string& title, const std::string& message, const std::vector<Action>& actions) {
    using Look = platform::ui::Dialog::Look;
    const Element box = DialogBox(title, message);
    const Element column = platform::ui::Dialog::AddActionColumn(box);
    for (const Action& entry : actions) {
        // Each action is copied into its button, so the caller's list need not outlive this call.
        AddDialogButton(column, entry.text, entry.action, entry.destructive ? Look::Red : Look::Plain);
    }
    AddDialogButton(column, "Cancel", nullptr, Look::Secondary);
    Root().Append(dialog);
}

void CadroUI::CloseDialog() {
    if (!dialog) return;
    // Later, not now: the tapped button that closes it is still inside its click.
    platform::ui::Dialog::Close(dialog);
    // Emptied at once although the closing is deferred: a second call does nothing, and a new
    // dialog can take the handle within the same tap.
    dialog = Element();
}

}  // namespace cadro

#pragma once

#include <string>
#include <string_view>

#include "platform/ui/Element.h"

namespace cadro {

class BleSensors;
class CadroAccount;
class CadroApp;
class CadroComm;
class CadroUI;
class CadroVoice;
class MyMusic;
class RideAudio;
class RideSession;
class TrailCatalog;
class TrailPlayer;
class TrainerInput;

// The base of every screen and tab: the page's root element, the app's components, and the
// shared operations of all pages. Pages find their elements once, in their constructors; a
// document that lacks one makes the construction fail with the element's kind and name.
class UiPage {
public:
    UiPage(platform::ui::Element root, CadroUI& ui);
    virtual ~UiPage() = default;
    UiPage(const UiPage&) = delete;
    UiPage& operator=(const UiPage&) = delete;

    const platform::ui::Element& Root() const { return root; }

    // The page became visible.
    virtual void OnShow() {}
    // The page is about to be hidden.
    virtual void OnHide() {}
    // Once per frame while visible; seconds of unscaled time since the last frame.
    virtual void Tick(float /*deltaTime*/) {}
    // The back key; true when the page used it.
    virtual bool OnBack() { return false; }

    // Writes the text only when it differs from the one shown.
    template <typename TextElement>
    static void SetText(TextElement element, std::string_view text) {
        element.SetText(text);
    }
    static void SetVisible(platform::ui::Element element, bool visible) { element.SetVisible(visible); }

    // Texts that never change: a frame that shows them allocates nothing.
    struct Connection {
        const char* text;
        const char* dotClass;  // empty when offline
    };
    // The group connection as the status strip shows it.
    static Connection ConnectionText(const CadroComm& comm);
    // Connected, and in a group other than the lobby.
    static bool InGroup(const CadroComm& comm);

    // The first element of `Kind` below the root named `name`; throws ElementNotFound
    // ("<page class>: no <kind> named '<name>'").
    template <typename Kind>
    Kind Find(std::string_view name) const {
        return platform::ui::Find<Kind>(root, name, ClassName());
    }
    // The page's class, for messages.
    std::string ClassName() const;

protected:
    CadroUI& Ui() const { return ui; }
    // The app and its components; they outlive every page.
    CadroApp& App() const { return app; }
    CadroVoice& Voice() const;
    CadroAccount& Account() const;
    CadroComm& Comm() const;
    TrailCatalog& Trails() const;
    TrailPlayer& Player() const;
    RideSession& Session() const;
    cadro::RideAudio& RideAudio() const;
    TrainerInput& Trainer() const;
    BleSensors& Sensors() const;
    cadro::MyMusic& MyMusic() const;

private:
    const platform::ui::Element root;
    CadroApp& app;
    CadroUI& ui;
};

}  // namespace cadro

#pragma once

#include <string>
#include <string_view>

#include "platform/ui/Element.h"
#include "ui/UiBackend.h"

namespace cadro {

class CadroComm;
class CadroUI;

// The base of every screen and tab: the page's root element, the way to the app, and the shared
// operations of all pages. Pages find their elements once, in their constructors; a document
// that lacks one makes the construction fail with the element's kind and name.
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

    struct Connection {
        std::string text;
        std::string dotClass;  // empty when offline
    };
    // The group connection as the status strip shows it.
    static Connection ConnectionText(const UiBackend& comm);
    // Connected, and in a group other than the lobby.
    static bool InGroup(const UiBackend& comm);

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
    UiBackend& Backend() const;
    // The app's components, for pages that need more than the backend; all null in UI tests.
    CadroApp* App() const;
    CadroVoice* Voice() const;
    CadroAccount* Account() const;
    CadroComm* Comm() const;
    TrailCatalog* Trails() const;
    TrailPlayer* Player() const;
    RideSession* Session() const;
    cadro::RideAudio* RideAudio() const;
    TrainerInput* Trainer() const;
    BleSensors* Sensors() const;
    cadro::MyMusic* MyMusic() const;

private:
    const platform::ui::Element root;
    CadroUI& ui;
};

}  // namespace cadro

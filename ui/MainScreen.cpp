/*
 * Runs the main screen: a header with connection state and user name, and a row of buttons that
 * switch between tab pages. Pages are made when first needed and then kept, so a page's state
 * survives switching away. SelectTab hides the old page and shows the new one, and the screen's
 * own show, hide and tick calls are passed to the selected page.
 */
#include "ui/MainScreen.h"

#include "comm/CadroComm.h"
#include "platform/ui/Documents.h"
#include "ui/AudioTab.h"
#include "ui/CadroUI.h"
#include "ui/DevicesTab.h"
#include "ui/HomeTab.h"
#include "ui/MeTab.h"
#include "ui/PlusTab.h"
#include "voice/CadroVoice.h"

namespace cadro {

using namespace platform::ui;

namespace {
// In tab index order, which `makers` and TabDocuments must follow too.
constexpr const char* TabButtonNames[MainScreen::TabCount] = {"tab-home", "tab-devices", "tab-plus", "tab-audio",
                                                              "tab-me"};
}  // namespace

MainScreen::MainScreen(Element root, CadroUI& ui)
    : UiPage(root, ui),
      statusDot(Find<Element>("status-dot")),
      statusText(Find<Label>("status-text")),
      userName(Find<Label>("user-name")),
      tabContent(Find<Element>("tab-content")) {
    for (int i = 0; i < TabCount; ++i) {
        tabButtons[static_cast<std::size_t>(i)] = Find<Button>(TabButtonNames[i]);
        tabButtons[static_cast<std::size_t>(i)].OnTap([this, i] { SelectTab(i); });
    }
    SelectTab(HomeTab);
}

MainScreen::~MainScreen() = default;

// Loads the page's document and adds it to the content area hidden; SelectTab is what reveals it.
template <typename Page>
std::unique_ptr<UiPage> MainScreen::MakeTab(const char* name) const {
    Element page(Documents::Load(std::string("UI/") + name));
    page.AddClass("tab-page");
    page.AddClass(Element::Hidden);
    tabContent.Append(page);
    return std::make_unique<Page>(page, Ui());
}

UiPage& MainScreen::Tab(int index) const {
    // An index out of range throws here, before the unchecked table lookup below.
    auto& tab = tabs.at(static_cast<std::size_t>(index));
    if (tab) return *tab;
    using Maker = std::unique_ptr<UiPage> (MainScreen::*)(const char*) const;
    // Inside this class plain HomeTab is the tab's index, so the page type needs its namespace.
    static constexpr std::array<Maker, TabCount> makers = {&MainScreen::MakeTab<cadro::HomeTab>,
                                                           &MainScreen::MakeTab<DevicesTab>, &MainScreen::MakeTab<PlusTab>,
                                                           &MainScreen::MakeTab<AudioTab>, &MainScreen::MakeTab<MeTab>};
    const auto at = static_cast<std::size_t>(index);
    tab = (this->*makers[at])(TabDocuments[at]);
    return *tab;
}

void MainScreen::SelectTab(int index) {
    // Choosing the selected tab again does nothing, so its OnShow is not repeated.
    if (index == selected || index < 0 || index >= TabCount) return;
    if (selected >= 0) {
        UiPage& old = Tab(selected);
        old.OnHide();
        old.Root().AddClass(Element::Hidden);
        tabButtons[static_cast<std::size_t>(selected)].RemoveClass("tab--selected");
    }
    selected = index;
    UiPage& now = Tab(selected);
    now.Root().RemoveClass(Element::Hidden);
    tabButtons[static_cast<std::size_t>(selected)].AddClass("tab--selected");
    now.OnShow();
}

void MainScreen::OnShow() {
    if (!Comm().IsActive()) Voice().Connect();
    Tab(selected).OnShow();
}

void MainScreen::OnHide() { Tab(selected).OnHide(); }

// Only the selected page ticks; the others stand still until they are selected.
void MainScreen::Tick(float deltaTime) {
    const Connection connection = ConnectionText(Comm());
    SetText(statusText, connection.text);
    statusDot.EnableClass("status-dot--online", connection.dotClass == std::string_view("status-dot--online"));
    statusDot.EnableClass("status-dot--connecting", connection.dotClass == std::string_view("status-dot--connecting"));
    SetText(userName, Voice().UserName());
    Tab(selected).Tick(deltaTime);
}

// On the home tab it returns false, which leaves the back action to the caller; from another tab
// it goes home first.
bool MainScreen::OnBack() {
    if (selected == HomeTab) return false;
    SelectTab(HomeTab);
    return true;
}

}  // namespace cadro

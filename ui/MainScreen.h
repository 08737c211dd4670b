#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ui/UiPage.h"

namespace cadro {

// The screen between rides: the status strip (connection dot and text, the rider's name) over
// five tabs and their buttons. It passes show, hide, tick and back on to the selected tab and
// starts the group connection when shown. A tab is built when first selected or asked for.
class MainScreen final : public UiPage {
public:
    static constexpr int TabCount = 5;
    static constexpr int HomeTab = 0;
    // The tabs' layout documents, in tab order.
    static constexpr std::array<const char*, TabCount> TabDocuments = {"HomeTab", "DevicesTab", "PlusTab",
                                                                       "AudioTab", "MeTab"};

    MainScreen(platform::ui::Element root, CadroUI& ui);
    ~MainScreen() override;

    void SelectTab(int index);
    int Selected() const { return selected; }
    // The tab, built first if it is not yet.
    UiPage& Tab(int index) const;

    void OnShow() override;
    void OnHide() override;
    void Tick(float deltaTime) override;
    bool OnBack() override;

private:
    template <typename Page>
    std::unique_ptr<UiPage> MakeTab(const char* name) const;

    platform::ui::Element statusDot;
    platform::ui::Label statusText;
    platform::ui::Label userName;
    platform::ui::Element tabContent;
    mutable std::array<std::unique_ptr<UiPage>, TabCount> tabs;  // null until first wanted
    std::array<platform::ui::Button, TabCount> tabButtons;
    std::int32_t selected = -1;
};

}  // namespace cadro

#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ui/UiPage.h"

namespace cadro {

// The screen between rides: the status strip (connection dot and text, the rider's name) over
// five tabs and their buttons. It passes show, hide, tick and back on to the selected tab and
// starts the group connection when shown.
class MainScreen final : public UiPage {
public:
    static constexpr int TabCount = 5;
    static constexpr int HomeTab = 0;

    MainScreen(platform::ui::Element root, CadroUI& ui);
    ~MainScreen() override;

    void SelectTab(int index);
    int Selected() const { return selected; }
    UiPage& Tab(int index) const { return *tabs.at(static_cast<std::size_t>(index)); }

    void OnShow() override;
    void OnHide() override;
    void Tick(float deltaTime) override;
    bool OnBack() override;

private:
    template <typename Page>
    std::unique_ptr<UiPage> AddTab(const char* name);

    platform::ui::Element statusDot;
    platform::ui::Label statusText;
    platform::ui::Label userName;
    platform::ui::Element tabContent;
    std::array<std::unique_ptr<UiPage>, TabCount> tabs;
    std::array<platform::ui::Button, TabCount> tabButtons;
    std::int32_t selected = -1;
};

}  // namespace cadro

#pragma once

#include <string>

#include "ui/SensorListView.h"
#include "ui/UiPage.h"

namespace cadro {

// The second tab: the Bluetooth state with the permission button, and a folding section per
// sensor kind with its list. While shown it has the sensor manager scan. A closed section's title
// carries the paired sensor's link and reading, so the rider sees them without opening it.
class DevicesTab final : public UiPage {
public:
    DevicesTab(platform::ui::Element root, CadroUI& ui);

    void OnShow() override;
    void OnHide() override;
    void Tick(float deltaTime) override;

    const SensorListView& Trainers() const { return trainers; }
    const SensorListView& Hearts() const { return hearts; }

private:
    void ShowTitle(const platform::ui::FoldoutElement& fold, std::string_view name, SensorKind kind,
                   const SensorListView& list, std::string& shown);

    platform::ui::Element statusRow;
    platform::ui::Label status;
    platform::ui::Button allow;
    platform::ui::FoldoutElement trainerFold;
    platform::ui::FoldoutElement heartFold;
    SensorListView trainers;
    SensorListView hearts;
    // The titles as written, so that an unchanged one is not written again.
    std::string trainerTitle;
    std::string heartTitle;
    // Reused for each frame's title.
    std::string title;
    std::string summary;
};

}  // namespace cadro

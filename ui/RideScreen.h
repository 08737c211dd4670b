#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "ui/MembersView.h"
#include "ui/UiPage.h"

namespace cadro {

class TrailEntry;
struct RideSummary;
enum class SensorKind;

// The screen of a ride, always landscape, over the trail video: the HUD with power, speed, heart
// rate, riders and time; a message line; the deck of buttons that hides while the video plays;
// and one of two panels, the group's riders or the choice of music. Showing it opens the video
// and begins the ride; hiding it closes both.
class RideScreen final : public UiPage {
public:
    static constexpr double DeckHideSeconds = 5;
    static constexpr double ModeNoteSeconds = 2;
    static constexpr int RidersPanel = 0;
    static constexpr int AudioPanel = 1;
    static constexpr const char* NoTracksNote = "No music on this phone yet: add some in the Audio tab.";

    RideScreen(platform::ui::Element root, CadroUI& ui);
    ~RideScreen() override;

    // Called before the screen is shown.
    void SetTrail(std::shared_ptr<const TrailEntry> trail);
    const std::shared_ptr<const TrailEntry>& Trail() const { return trail; }
    int OpenPanel() const { return openPanel; }

    void OnShow() override;
    void OnHide() override;
    void Tick(float deltaTime) override;
    bool OnBack() override;

    // The dialog's text for a kept ride: the trail, times, distance, averages, work and the file.
    static std::string SummaryText(const RideSummary& ride);
    // The same without the trail: times, distance, averages, work and the file.
    static std::string FiguresText(const RideSummary& ride);
    // "4:05" below an hour, "1:02:03" from an hour on; whole seconds, truncated.
    static std::string FormatTime(double seconds);

private:
    struct Panel {
        const char* title;
        platform::ui::Button button;
        platform::ui::Element body;
    };
    struct Choice {
        std::string selection;
        platform::ui::Button button;
    };

    double Now() const;
    void HoldDeck() { deckHideAt = Now() + DeckHideSeconds; }
    void ShowMode();
    void OnModeChanged();
    void Play();
    void ToggleDeck();
    void TogglePanel(int index);
    void ClosePanel();
    void ShowMusicChoices();
    void ChooseMusic(const std::string& selection);
    void ShowSensor(platform::ui::Element box, platform::ui::Label value, SensorKind kind);
    void RetrySensor(SensorKind kind);
    void ShowMessage();
    void ShowDeck();
    void ShowRiders();
    std::string TrailName() const;

    platform::ui::Label message;
    platform::ui::Element statPower, statSpeed, statHeart, statRiders, statTime;
    platform::ui::Label hudPower, hudSpeed, hudHeart, hudTime, hudRiders;
    platform::ui::Element deck;
    platform::ui::Button play, single, multi, mic, voice, trailSound;
    platform::ui::Element panel;
    platform::ui::Label panelTitle;
    platform::ui::Label ridersGroup;
    MembersView members;
    platform::ui::Element musicChoices;
    std::vector<Choice> choiceButtons;
    std::array<Panel, 2> panels;

    std::shared_ptr<const TrailEntry> trail;  // held only during the ride
    std::string source;
    std::string sourceText;
    std::string trailName;
    double deckHideAt = 0;
    int openPanel = -1;
    std::optional<std::string> modeNote;
    double modeNoteUntil = 0;
    int shownState = 0;
    // What the message line and the clock last showed, so that an unchanged frame builds no text.
    int shownMessage = -1;
    int shownGroupLine = -1;
    long shownSeconds = -1;
    platform::Event<>::Token modeToken = 0;
    std::filesystem::path shownSummary;  // the last ride whose summary was shown
};

}  // namespace cadro

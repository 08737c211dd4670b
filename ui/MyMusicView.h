#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "music/MyMusic.h"
#include "platform/Event.h"
#include "platform/ui/Element.h"

class QBoxLayout;

namespace platform::ui {
class ShownWatch;
}

namespace cadro {

class CadroUI;

// The rider's tracks in a container, one row per track with its state code, rebuilt at each
// change of My Music. A tap on a track in transfer cancels it at once; any other opens the
// actions its state allows. Rows are made where they come into view, the others a few at a time
// after; until then a gap of a row's height holds each one's place, so the list is as tall as
// when whole.
class MyMusicView {
public:
    static constexpr const char* EmptyNote = "No music yet. Tap + to add MP3s from this phone.";

    MyMusicView(platform::ui::Element container, platform::ui::Element add, cadro::MyMusic& music, CadroUI& ui,
                std::function<bool()> tapsBlocked);
    ~MyMusicView();
    MyMusicView(const MyMusicView&) = delete;
    MyMusicView& operator=(const MyMusicView&) = delete;

    void Rebuild();
    // Rows made so far (the others hold their places), and those still to make.
    std::size_t MadeRows() const { return rows.size() - unmade; }
    // What a frame may spend on rows out of view; 0 makes only those the view reaches, as it
    // reaches them.
    void SetBudget(double ms);
    // Each frame of the tab: makes rows out of view within the budget.
    void Tick();
    void OnTap(const MyMusic::TrackPtr& track);

    // ", 3 MB" for a known size, else nothing.
    static std::string SizeText(std::int64_t bytes);

private:
    // Rows are kept and rewritten: a list that changes one track's state rebuilds no widgets.
    struct Row {
        platform::ui::Button button;  // none while not made yet
        platform::ui::Label name;
        platform::ui::Label code;
    };
    // The row at `index` in place of its gap.
    void MakeRow(std::size_t index);
    // Makes the rows in view, then those near it, then others in order while `spendMs` lasts (and
    // one at least); what is left waits for the next turn of the event loop. A negative `spendMs`
    // makes all those in view and no others.
    void Fill(double spendMs);
    int RowPitch() const;
    QBoxLayout* Layout() const;
    // Cancels a transfer, or opens the actions of the track's state.
    void Ask(const MyMusic::TrackPtr& track);
    void ShowRow(Row& row, const MyMusic::Track& track, bool first) const;

    platform::ui::Element container;
    platform::ui::Element add;
    cadro::MyMusic& music;
    CadroUI& ui;
    std::function<bool()> tapsBlocked;
    std::vector<Row> rows;  // one per shown track
    std::size_t unmade = 0;
    int rowHeight = 0;  // of a made row; the gaps' height
    int firstItem = 0;  // the layout's item of the first row
    bool filling = false;
    double budgetMs = 3;
    QPointer<platform::ui::ShownWatch> watch;
    // The tracks the rows show, in order: what a tap on a row means.
    std::vector<MyMusic::TrackPtr> shown;
    platform::ui::Label note;
    platform::Event<>::Token changedToken;
};

}  // namespace cadro

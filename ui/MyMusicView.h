#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "music/MyMusic.h"
#include "platform/Event.h"
#include "platform/ui/Element.h"

namespace cadro {

class CadroUI;

// The rider's tracks in a container, one row per track with its state code, rebuilt at each
// change of My Music. A tap on a track in transfer cancels it at once; any other opens the
// actions its state allows.
class MyMusicView {
public:
    static constexpr const char* EmptyNote = "No music yet. Tap + to add MP3s from this phone.";

    MyMusicView(platform::ui::Element container, platform::ui::Element add, cadro::MyMusic& music, CadroUI& ui,
                std::function<bool()> tapsBlocked);
    ~MyMusicView();
    MyMusicView(const MyMusicView&) = delete;
    MyMusicView& operator=(const MyMusicView&) = delete;

    void Rebuild();
    void OnTap(const MyMusic::TrackPtr& track);

    // ", 3 MB" for a known size, else nothing.
    static std::string SizeText(std::int64_t bytes);

private:
    // Rows are kept and rewritten: a list that changes one track's state rebuilds no widgets.
    struct Row {
        platform::ui::Button button;
        platform::ui::Label name;
        platform::ui::Label code;
    };
    Row MakeRow(std::size_t index);
    // Cancels a transfer, or opens the actions of the track's state.
    void Ask(const MyMusic::TrackPtr& track);
    void ShowRow(Row& row, const MyMusic::Track& track, bool first) const;

    platform::ui::Element container;
    platform::ui::Element add;
    cadro::MyMusic& music;
    CadroUI& ui;
    std::function<bool()> tapsBlocked;
    std::vector<Row> rows;
    // The tracks the rows show, in order: what a tap on a row means.
    std::vector<MyMusic::TrackPtr> shown;
    platform::ui::Label note;
    platform::Event<>::Token changedToken;
};

}  // namespace cadro

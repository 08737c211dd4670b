#include "ui/MyMusicView.h"

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "platform/ui/Pieces.h"
#include "trails/DeviceStorage.h"
#include "ui/CadroUI.h"

namespace cadro {

using namespace platform::ui;
using State = MyMusic::State;

MyMusicView::MyMusicView(Element container, Element add, cadro::MyMusic& music, CadroUI& ui,
                         std::function<bool()> tapsBlocked)
    : container(container), add(add), music(music), ui(ui), tapsBlocked(std::move(tapsBlocked)) {
    note = Label(new QLabel);
    note.AddClass("note");
    note.Widget()->setWordWrap(true);
    note.SetText(EmptyNote);
    note.SetVisible(false);
    container.Append(note);
    changedToken = music.Changed.Subscribe([this] { Rebuild(); });
    Rebuild();
}

MyMusicView::~MyMusicView() { music.Changed.Unsubscribe(changedToken); }

MyMusicView::Row MyMusicView::MakeRow(std::size_t index) {
    Button button = Pieces::ListRow(" ", MyMusic::Code(State::PhoneOnly));
    Row row{button, {}, {}};
    for (QLabel* label : button.Widget()->findChildren<QLabel*>()) {
        const Label found(label);
        if (found.HasClass("list-name")) row.name = found;
        if (found.HasClass("list-code")) row.code = found;
    }
    // The row stands for whatever track is at its place when it is tapped.
    button.OnTap([this, index] {
        if (index < shown.size()) OnTap(shown[index]);
    });
    return row;
}

void MyMusicView::ShowRow(Row& row, const MyMusic::Track& track, bool first) const {
    row.name.SetText(track.Title());
    row.code.SetText(MyMusic::Code(track.State));
    row.button.EnableClass("list-row--first", first);
    row.button.AddClass("list-row--line");
    row.button.EnableClass("list-row--busy", track.Deleting);
}

void MyMusicView::Rebuild() {
    const std::vector<MyMusic::TrackPtr>& tracks = music.Tracks();
    shown = tracks;
    while (rows.size() > tracks.size()) {
        QWidget* gone = rows.back().button.Widget();
        rows.pop_back();
        gone->hide();
        gone->setParent(nullptr);
        gone->deleteLater();  // the tapped row may still be inside its click
    }
    const std::size_t kept = rows.size();
    for (std::size_t i = 0; i < kept && i < tracks.size(); ++i) ShowRow(rows[i], *tracks[i], i == 0);
    // New rows get their texts and classes before they join the tree: each change restyles a
    // row, which costs far less while the theme does not reach it yet.
    for (std::size_t i = kept; i < tracks.size(); ++i) {
        rows.push_back(MakeRow(i));
        ShowRow(rows.back(), *tracks[i], i == 0);
        container.Append(rows.back().button);
    }
    if (rows.size() > kept) container.Append(note);  // the note stays last
    add.EnableClass("music-add--joined", !tracks.empty());
    note.SetVisible(tracks.empty() && !music.Loading());
}

std::string MyMusicView::SizeText(std::int64_t bytes) {
    return bytes > 0 ? ", " + DeviceStorage::Format(bytes) : std::string();
}

void MyMusicView::OnTap(const MyMusic::TrackPtr& track) {
    if (!track || (tapsBlocked && tapsBlocked()) || track->Deleting) return;
    Ask(track);
    // Track names are data: the dialog shows them as text, never as markup.
    if (const Element dialog = ui.Dialog(); dialog && dialog.Widget()) {
        for (QLabel* label : dialog.Widget()->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    }
}

void MyMusicView::Ask(const MyMusic::TrackPtr& track) {
    const std::string size = SizeText(track->Size);
    // The actions hold the track itself: a list rebuilt meanwhile does not change their target.
    switch (track->State) {
        case State::UploadQueued:
        case State::Uploading:
        case State::Downloading:
        case State::DownloadQueued:
            music.Cancel(track);
            return;
        case State::Both:
            ui.ShowActions(track->Title(), "On the server and this phone" + size + ".",
                           {{"Purge from phone", [this, track] { music.DeleteFromPhone(track); }, false},
                            {"Delete from server", [this, track] { music.DeleteFromServer(track, false); }, true},
                            {"Delete from both", [this, track] { music.DeleteFromServer(track, true); }, true}});
            return;
        case State::ServerOnly:
            ui.ShowActions(track->Title(), "On the server" + size + ".",
                           {{"Download", [this, track] { music.Download(track); }, false},
                            {"Delete from server", [this, track] { music.DeleteFromServer(track, false); }, true}});
            return;
        case State::PhoneOnly:
            if (music.UsesServer()) {
                ui.ShowActions(track->Title(), "On this phone only" + size + ".",
                               {{"Upload", [this, track] { music.Upload(track); }, false},
                                {"Delete from phone", [this, track] { music.DeleteFromPhone(track); }, true}});
            } else {
                ui.ShowActions(track->Title(), "On this phone" + size + ". Log in (Me) to keep it on the server.",
                               {{"Delete from phone", [this, track] { music.DeleteFromPhone(track); }, true}});
            }
            return;
    }
}

}  // namespace cadro

#include "ui/MyMusicView.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <chrono>

#include "platform/ui/Pieces.h"
#include "trails/DeviceStorage.h"
#include "ui/CadroUI.h"

namespace cadro {

using namespace platform::ui;
using State = MyMusic::State;

namespace {

// Rows made beyond the part in view, each way, so a slow scroll meets made rows.
constexpr int MarginRows = 4;

}  // namespace

MyMusicView::MyMusicView(Element container, Element add, cadro::MyMusic& music, CadroUI& ui,
                         std::function<bool()> tapsBlocked)
    : container(container), add(add), music(music), ui(ui), tapsBlocked(std::move(tapsBlocked)) {
    if (!container.Widget()->layout()) new QVBoxLayout(container.Widget());
    // Rows touch, as the theme draws them, and each gap is exactly a row's height.
    Layout()->setContentsMargins(0, 0, 0, 0);
    Layout()->setSpacing(0);
    firstItem = Layout()->count();
    note = Label(new QLabel);
    note.AddClass("note");
    note.Widget()->setWordWrap(true);
    note.SetText(EmptyNote);
    note.SetVisible(false);
    container.Append(note);
    watch = new ShownWatch(container.Widget(), [this] { Fill(-1); });
    changedToken = music.Changed.Subscribe([this] { Rebuild(); });
    Rebuild();
}

MyMusicView::~MyMusicView() {
    music.Changed.Unsubscribe(changedToken);
    delete watch.data();
}

void MyMusicView::SetBudget(double ms) { budgetMs = ms; }

void MyMusicView::Tick() {
    if (unmade > 0 && budgetMs > 0) Fill(budgetMs);
}

QBoxLayout* MyMusicView::Layout() const { return static_cast<QBoxLayout*>(container.Widget()->layout()); }

int MyMusicView::RowPitch() const { return rowHeight; }

void MyMusicView::MakeRow(std::size_t index) {
    Row& row = rows[index];
    row.button = Pieces::ListRow(" ", MyMusic::Code(State::PhoneOnly));
    for (QLabel* label : row.button.Widget()->findChildren<QLabel*>()) {
        const Label found(label);
        if (found.HasClass("list-name")) row.name = found;
        if (found.HasClass("list-code")) row.code = found;
    }
    // The row stands for whatever track is at its place when it is tapped.
    row.button.OnTap([this, index] {
        if (index < shown.size()) OnTap(shown[index]);
    });
    // Its texts and classes before it joins the tree: each change restyles a row, which costs far
    // less while the theme does not reach it yet.
    ShowRow(row, *shown[index], index == 0);

    QBoxLayout* layout = Layout();
    const int at = firstItem + static_cast<int>(index);
    QLayoutItem* gap = layout->takeAt(at);
    const QRect place = gap ? gap->geometry() : QRect();
    delete gap;
    QWidget* widget = row.button.Widget();
    layout->insertWidget(at, widget);
    // Children in list order, as the rows were before any was made later than the next one.
    widget->raise();
    for (std::size_t next = index + 1; next < rows.size(); ++next) {
        if (rows[next].button) {
            widget->stackUnder(rows[next].button.Widget());
            break;
        }
    }
    // Where its gap was, now: it is drawn in place before the layout runs again.
    if (place.isValid()) widget->setGeometry(place);
    widget->show();
    if (rowHeight == 0) {
        rowHeight = widget->sizeHint().expandedTo(widget->minimumSize()).height();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].button) continue;
            QSpacerItem* spacer = layout->itemAt(firstItem + static_cast<int>(i))->spacerItem();
            if (spacer) spacer->changeSize(0, rowHeight, QSizePolicy::Minimum, QSizePolicy::Fixed);
        }
        layout->invalidate();
    }
    --unmade;
}

void MyMusicView::Fill(double spendMs) {
    if (unmade == 0 || filling) return;
    QWidget* list = container.Widget();
    // A list out of sight waits: its rows would be styled again once shown.
    if (!list->isVisible()) return;
    filling = true;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(std::max(spendMs, 0.0));
    bool madeOne = false;
    // In budget, or the first of a turn: the rest of the list fills a few rows a turn at worst.
    const auto mayMake = [&] { return spendMs < 0 || !madeOne || std::chrono::steady_clock::now() < until; };
    const auto make = [&](std::size_t i) {
        if (rows[i].button) return;
        MakeRow(i);
        madeOne = true;
    };
    const std::size_t count = rows.size();
    if (rowHeight == 0) make(0);  // its height is every gap's
    if (const QRect inView = Pieces::ShownPart(list); !inView.isEmpty()) {
        const int pitch = std::max(1, RowPitch());
        const QLayoutItem* top = Layout()->itemAt(firstItem);
        const int y0 = top && top->geometry().isValid() ? top->geometry().top() : Layout()->contentsRect().top();
        const auto rowAt = [&](int y) {
            return static_cast<std::size_t>(std::clamp((y - y0) / pitch, 0, static_cast<int>(count) - 1));
        };
        for (std::size_t i = rowAt(inView.top()); i <= rowAt(inView.bottom()) && unmade > 0; ++i) make(i);
        // Then a few each way, so a slow scroll meets made rows.
        if (spendMs >= 0) {
            const std::size_t to = rowAt(inView.bottom() + MarginRows * pitch);
            for (std::size_t i = rowAt(inView.top() - MarginRows * pitch); i <= to && unmade > 0 && mayMake(); ++i) {
                make(i);
            }
        }
    }
    for (std::size_t i = 0; spendMs >= 0 && i < count && unmade > 0 && mayMake(); ++i) make(i);
    filling = false;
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
    QBoxLayout* layout = Layout();
    while (rows.size() > tracks.size()) {
        const Row& last = rows.back();
        if (QWidget* gone = last.button.Widget()) {
            gone->hide();
            gone->setParent(nullptr);  // out of the layout too
            gone->deleteLater();       // the tapped row may still be inside its click
        } else {
            delete layout->takeAt(firstItem + static_cast<int>(rows.size()) - 1);
            --unmade;
        }
        rows.pop_back();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].button) ShowRow(rows[i], *tracks[i], i == 0);
    }
    // The rows still to make hold their places (before the note, which stays last).
    while (rows.size() < tracks.size()) {
        layout->insertItem(firstItem + static_cast<int>(rows.size()),
                           new QSpacerItem(0, rowHeight, QSizePolicy::Minimum, QSizePolicy::Fixed));
        rows.emplace_back();
        ++unmade;
    }
    add.EnableClass("music-add--joined", !tracks.empty());
    note.SetVisible(tracks.empty() && !music.Loading());
    // Those in view now, the others in later turns.
    Fill(-1);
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

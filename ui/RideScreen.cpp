/*
 * Runs the controls and readouts laid over a trail video during a ride. SetTrail prepares the
 * source and its texts, OnShow opens the player and begins the session with them, and OnHide
 * closes both and may show a summary. In between, Tick polls the player, sensors, group and audio
 * and writes what they report, so many button handlers only pass a command on and leave the
 * display to the next frame. Mode changes come through a subscription instead. The deck hides by
 * one deadline, deckHideAt, which HoldDeck moves forward.
 */
#include "ui/RideScreen.h"

#include <QLabel>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/AppLog.h"
#include "comm/CadroComm.h"
#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/ui/Pieces.h"
#include "app/CadroApp.h"
#include "ride/RideAudio.h"
#include "ride/RideRecorder.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleSensors.h"
#include "trails/TrailEntry.h"
#include "ui/CadroUI.h"
#include "voice/AudioChannels.h"
#include "voice/CadroVoice.h"

namespace cadro {

using namespace platform::ui;
using PlayState = TrailPlayer::PlayState;

namespace {

constexpr const char* On = "deck-btn--on";
constexpr const char* Open = "deck-btn--open";
constexpr const char* Waiting = "hud-stat--waiting";

// A short text formatted into a buffer the caller keeps: per-frame values without allocation.
using TextBuffer = std::array<char, 32>;
// snprintf returns the length the whole text would have had, so it is cut to the 31 characters
// that fit before the terminator; an error gives an empty text. The view points into the buffer
// and holds only until the buffer is reused or gone.
template <typename... Args>
std::string_view Print(TextBuffer& buffer, const char* format, Args... args) {
    const int written = std::snprintf(buffer.data(), buffer.size(), format, args...);
    return {buffer.data(), written < 0 ? 0 : std::min(static_cast<std::size_t>(written), buffer.size() - 1)};
}

// What the message line shows, besides the player's states: held, the mode note, nothing.
constexpr int HeldMessage = 100;
// These numbers share one int with the PlayState values in ShowMessage, so they must not equal a
// state handled there.
constexpr int NoteMessage = 101;
constexpr int NoMessage = 102;

}  // namespace

RideScreen::RideScreen(Element root, CadroUI& ui)
    : UiPage(root, ui),
      message(Find<Label>("message")),
      statPower(Find<Element>("stat-power")),
      statSpeed(Find<Element>("stat-speed")),
      statHeart(Find<Element>("stat-heart")),
      statRiders(Find<Element>("stat-riders")),
      statTime(Find<Element>("stat-time")),
      hudPower(Find<Label>("hud-power")),
      hudSpeed(Find<Label>("hud-speed")),
      hudHeart(Find<Label>("hud-heart")),
      hudTime(Find<Label>("hud-time")),
      hudRiders(Find<Label>("hud-riders")),
      deck(Find<Element>("deck")),
      play(Find<Button>("deck-play")),
      single(Find<Button>("deck-single")),
      multi(Find<Button>("deck-multi")),
      mic(Find<Button>("deck-mic")),
      voice(Find<Button>("deck-voice")),
      trailSound(Find<Button>("deck-trail")),
      panel(Find<Element>("panel")),
      panelTitle(Find<Label>("panel-title")),
      ridersGroup(Find<Label>("riders-group")),
      members(Find<Element>("riders-members"), Voice()),
      musicChoices(Find<Element>("music-choices")),
      panels{{{"Riders", Find<Button>("deck-riders"), Find<Element>("panel-riders")},
              {"Audio", Find<Button>("deck-audio"), Find<Element>("panel-audio")}}} {
    // The HUD lies over the video and lets taps through, but for the two sensor boxes. Qt skips
    // the children of a widget that lets touches through, so the HUD itself stays: it takes no
    // tap, which goes on to the video it lies in.
    Element hud = Find<Element>("hud");
    // The search goes through all levels below the HUD, the two sensor boxes included, so it has
    // to run before they are set to take touches again.
    for (QWidget* widget : hud.Widget()->findChildren<QWidget*>()) Element(widget).SetIgnoreTouches(true);
    statPower.SetIgnoreTouches(false);
    statHeart.SetIgnoreTouches(false);
    statPower.OnTap([this] { RetrySensor(SensorKind::Trainer); });
    statHeart.OnTap([this] { RetrySensor(SensorKind::HeartRate); });
    Find<Element>("video").OnTap([this] { ToggleDeck(); });

    // A panel's place in the array is its number: the riders must stay at RidersPanel and the
    // audio at AudioPanel.
    for (int i = 0; i < static_cast<int>(panels.size()); ++i) {
        panels[static_cast<std::size_t>(i)].button.OnTap([this, i] { TogglePanel(i); });
        panels[static_cast<std::size_t>(i)].body.SetVisible(false);
    }
    panel.SetVisible(false);

    Find<Button>("deck-back").OnTap([this] { Ui().ShowMain(); });
    play.OnTap([this] { Play(); });
    single.OnTap([this] {
        Session().ToggleSingleRider();
        HoldDeck();
    });
    multi.OnTap([this] {
        Session().ToggleMultipleRiders();
        HoldDeck();
    });
    mic.OnTap([this] {
        Voice().ToggleMicrophone();
        HoldDeck();
    });
    voice.OnTap([this] {
        Voice().SetSpeakerOn(!Voice().SpeakerOn());
        HoldDeck();
    });
    trailSound.OnTap([this] {
        Player().SetTrailSound(!Player().TrailSound());
        HoldDeck();
    });
    // The handler captures this, so the token is kept for the destructor; without it a later mode
    // change would call into a destroyed screen.
    modeToken = Session().ModeChanged.Subscribe([this] { OnModeChanged(); });
    message.SetVisible(false);
}

// Asks for the session once more, so the session has to outlive the screen.
RideScreen::~RideScreen() { Session().ModeChanged.Unsubscribe(modeToken); }

double RideScreen::Now() const { return platform::Services::GetHost().Realtime(); }

std::string RideScreen::TrailName() const {
    if (!trail) return {};
    return trail->Name().value_or(trail->Id());
}

// A null trail changes only the trail itself and leaves the source and texts as they were.
// Otherwise the texts are built once here for the message line: a label "HD" on the phone becomes
// "HD video", shown later as "Loading HD video...".
void RideScreen::SetTrail(std::shared_ptr<const TrailEntry> ridden) {
    trail = std::move(ridden);
    if (!trail) return;
    const RideSource playback = trail->PlaybackSource();
    source = playback.source;
    sourceText = playback.onPhone
                     ? playback.label + " video"
                     : playback.label + " video, streamed (download it for " + trail->BestLabel + ")";
    trailName = TrailName();
}

// Resets what the last ride left behind. The -1 values make the next Tick write the message and
// the clock even if they match the former ones, and Idle as the shown state lets ShowDeck notice
// the first state that differs.
void RideScreen::OnShow() {
    ClosePanel();
    deck.SetVisible(true);
    modeNote.reset();
    HoldDeck();
    shownState = static_cast<int>(PlayState::Idle);
    shownMessage = -1;
    shownSeconds = -1;
    Player().Open(source);
    Session().Begin(trail);
    ShowMode();
}

void RideScreen::OnHide() {
    ClosePanel();
    Player().Close();
    Session().End();
    trail.reset();  // the ride is over: the trail is let go
    // Over the screen that comes next: the dialogs of this one have been closed already.
    if (RideRecorder* recorder = App().Recorder()) {
        // The path tells rides apart: if the last ride is one whose summary was already shown, no
        // dialog opens.
        if (const auto& kept = recorder->LastRide(); kept && kept->path != shownSummary) {
            shownSummary = kept->path;
            Ui().ShowMessage("Ride saved", SummaryText(*kept), "Done");
        }
    }
}

std::string RideScreen::SummaryText(const RideSummary& ride) { return ride.trailName + "\n" + FiguresText(ride); }

// Each part is formatted into the same small buffer and then added to the text. A distance of
// 12345 meters reads "12.3 km", and an average heart rate of 0 leaves out the bpm.
std::string RideScreen::FiguresText(const RideSummary& ride) {
    char line[96];
    std::snprintf(line, sizeof line, "Time %s, moving %s\nDistance %.1f km\n", FormatTime(ride.durationSeconds).c_str(),
                  FormatTime(ride.movingSeconds).c_str(), ride.distanceMeters / 1000);
    std::string text = line;
    if (ride.avgHeartRate > 0) {
        std::snprintf(line, sizeof line, "Average %d W, %d bpm\n", ride.avgPower, ride.avgHeartRate);
    } else {
        std::snprintf(line, sizeof line, "Average %d W\n", ride.avgPower);
    }
    text += line;
    std::snprintf(line, sizeof line, "Work %.0f kJ\n", ride.kilojoules);
    text += line;
    return text + "Saved as " + ride.path.string();
}

// Goes back one step at a time: an open panel closes first, and only with none open does the main
// screen come.
bool RideScreen::OnBack() {
    if (openPanel >= 0) {
        ClosePanel();
    } else {
        Ui().ShowMain();
    }
    return true;
}

// --- Mode ---

void RideScreen::ShowMode() {
    const RideMode mode = Session().Mode();
    const bool group = mode == RideMode::MultipleRiders;
    single.EnableClass(On, mode == RideMode::SingleRider);
    multi.EnableClass(On, group);
    mic.SetVisible(group);
    voice.SetVisible(group);
    panels[RidersPanel].button.SetVisible(group);
    panels[AudioPanel].button.SetVisible(!group);
    // The buttons have to be shown or hidden before this test, which uses them to see whether the
    // open panel fits the mode. Switching to Multiple Riders hides the audio button, so an open
    // audio panel closes.
    if (openPanel >= 0 && panels[static_cast<std::size_t>(openPanel)].button.IsHidden()) ClosePanel();
    const bool stats = mode != RideMode::Play;
    statPower.SetVisible(stats);
    statSpeed.SetVisible(stats);
    statHeart.SetVisible(stats);
    statRiders.SetVisible(group);
    // Alone, the clock keeps a box's width instead of stretching over the whole video.
    statTime.Widget()->setMaximumWidth(stats ? QWIDGETSIZE_MAX : statTime.Widget()->sizeHint().width() * 2);
}

void RideScreen::OnModeChanged() {
    ShowMode();
    const RideMode mode = Session().Mode();
    modeNote = std::string("Ride mode: ") + (mode == RideMode::SingleRider      ? "Single Rider"
                                             : mode == RideMode::MultipleRiders ? "Multiple Riders"
                                                                                : "Play");
    modeNoteUntil = Now() + ModeNoteSeconds;
    // Two changes within two seconds are both a NoteMessage, so without this reset ShowMessage
    // would keep the first note's text.
    shownMessage = -1;
}

// --- Deck and panels ---

void RideScreen::Play() {
    // One button serves each state. After a failure the same source is opened again; while idle or
    // loading a tap only keeps the deck up.
    switch (Player().State()) {
        case PlayState::Playing:
            Player().Pause();
            break;
        case PlayState::Paused:
            Player().Resume();
            break;
        case PlayState::Finished:
            Player().Replay();
            break;
        case PlayState::Failed:
            Player().Open(source);
            break;
        case PlayState::Idle:
        case PlayState::Loading:
            break;
    }
    HoldDeck();
}

void RideScreen::ToggleDeck() {
    // Hiding the deck also closes the panel, so that no panel stays over the video without the
    // button that closes it.
    const bool show = deck.IsHidden();
    deck.SetVisible(show);
    HoldDeck();
    if (!show) ClosePanel();
}

void RideScreen::TogglePanel(int index) {
    HoldDeck();
    // ClosePanel sets openPanel to -1, so the number is kept first. With panel 1 open, a tap on
    // button 1 just closes it, while a tap on button 0 closes it and opens panel 0.
    const int wasOpen = openPanel;
    ClosePanel();
    if (index == wasOpen) return;
    Panel& opened = panels[static_cast<std::size_t>(index)];
    openPanel = index;
    SetText(panelTitle, opened.title);
    panelTitle.SetVisible(index == RidersPanel);
    opened.body.SetVisible(true);
    opened.button.AddClass(Open);
    panel.SetVisible(true);
    if (index == RidersPanel) {
        // Makes the next ShowRiders write the group line again, even if the group's state is the
        // same.
        shownGroupLine = -1;
        members.Refresh();
    } else {
        ShowMusicChoices();
    }
}

void RideScreen::ClosePanel() {
    if (openPanel < 0) return;
    Panel& open = panels[static_cast<std::size_t>(openPanel)];
    open.body.SetVisible(false);
    open.button.RemoveClass(Open);
    panel.SetVisible(false);
    openPanel = -1;
}

// The list is built anew at each opening, after a scan, so it follows the tracks found at that
// time. Tick marks the chosen one later.
void RideScreen::ShowMusicChoices() {
    cadro::RideAudio& audio = RideAudio();
    audio.ScanTracks();
    musicChoices.RemoveAllChildren();
    // These handles belong to the buttons just removed, and Tick goes through them, so both must
    // be emptied together.
    choiceButtons.clear();
    auto add = [this](const std::string& name, std::string selection) {
        Button button = Pieces::Choice(name);
        // The handler takes its own copy of the selection, which has to happen before the original
        // is moved into choiceButtons.
        button.OnTap([this, selection] { ChooseMusic(selection); });
        musicChoices.Append(button);
        choiceButtons.push_back({std::move(selection), button});
    };
    for (const AudioChannels::Channel& channel : AudioChannels::All()) add(channel.name, channel.group);
    for (const std::filesystem::path& track : audio.Tracks()) {
        // The button shows the file name without its extension, "song" for "song.mp3", while the
        // selection comes from the path.
        add(track.stem().string(), cadro::RideAudio::TrackSelection(track));
    }
    if (audio.Tracks().empty()) {
        Label note(new QLabel);
        note.Widget()->setTextFormat(Qt::PlainText);
        note.Widget()->setWordWrap(true);
        note.SetText(NoTracksNote);
        note.AddClass("note");
        musicChoices.Append(note);
    }
}

void RideScreen::ChooseMusic(const std::string& selection) {
    cadro::RideAudio& audio = RideAudio();
    // A second tap on the current choice turns the music off.
    audio.Select(audio.Selection() == selection ? "off" : selection);
    HoldDeck();
}

// --- Sensors ---

void RideScreen::ShowSensor(Element box, Label value, SensorKind kind) {
    const bool trainer = kind == SensorKind::Trainer;
    const BleSensors& sensors = Sensors();
    const BleSensors::Status status = sensors.State();
    bool waiting = false;
    // Lives as long as the function, because text may point into it until SetText is done.
    TextBuffer buffer;
    std::string_view text;
    // Bluetooth trouble comes before the link: the box says "BT off" whatever the paired sensor's
    // link is.
    if (status == BleSensors::Status::NeedsPermission || status == BleSensors::Status::Off ||
        status == BleSensors::Status::Unauthorized || status == BleSensors::Status::Unsupported) {
        text = "BT off";
    } else {
        switch (sensors.PairedLink(kind)) {
            case BleSensors::Link::None:
            case BleSensors::Link::GaveUp:
                text = trainer ? "No trainer" : "No HR";
                break;
            case BleSensors::Link::Connected: {
                if (trainer) {
                    text = Print(buffer, "%d W", Trainer().Power());
                } else {
                    const int heart = Trainer().HeartRate();
                    // A heart rate of 0 is no reading and shows dashes, while a trainer's 0 W is
                    // shown as it is.
                    text = heart > 0 ? Print(buffer, "%d bpm", heart) : std::string_view("-- bpm");
                }
                break;
            }
            case BleSensors::Link::Waiting:
            case BleSensors::Link::Connecting:
                text = trainer ? "-- W" : "-- bpm";
                waiting = true;
                break;
        }
    }
    SetText(value, text);
    box.EnableClass(Waiting, waiting);
}

void RideScreen::RetrySensor(SensorKind kind) {
    // A tap counts only after the link has given up; in the other link states it does nothing.
    if (Sensors().PairedLink(kind) != BleSensors::Link::GaveUp) return;
    Sensors().RetryPaired(kind);
    AppLog::Add("Trying " + BleSensors::PairedName(kind) + " again");
}

// --- Each frame ---

std::string RideScreen::FormatTime(double seconds) {
    // Negative times count as 0. 3599.9 seconds give "59:59"; 7384 give 2 hours, 123 % 60 = 3
    // minutes and 4 seconds, "2:03:04".
    const long whole = seconds > 0 ? static_cast<long>(seconds) : 0;
    char text[32];
    if (whole < 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    }
    return text;
}

void RideScreen::ShowMessage() {
    const TrailPlayer& player = Player();
    const PlayState state = player.State();
    int kind = static_cast<int>(state);
    if (state == PlayState::Idle || state == PlayState::Playing) {
        // Idle and Playing have no message of their own. Being held comes before the mode note,
        // and once the note's time is over the kind becomes NoMessage, which hides the line.
        kind = player.IsHeld() ? HeldMessage : (modeNote && Now() < modeNoteUntil) ? NoteMessage : NoMessage;
    }
    // Only the kind is compared, so a text that changes within one kind needs shownMessage set to
    // -1 to appear.
    if (kind == shownMessage) return;
    shownMessage = kind;
    std::string text;
    switch (kind) {
        case static_cast<int>(PlayState::Loading):
            text = trailName + "\nLoading " + sourceText + "...";
            break;
        case static_cast<int>(PlayState::Paused):
            text = "Paused";
            break;
        case static_cast<int>(PlayState::Finished):
            text = trailName + "\nFinished";
            break;
        case static_cast<int>(PlayState::Failed):
            text = "Can't play " + sourceText + "\n" + player.Error().value_or("");
            break;
        case HeldMessage:
            text = "Start pedaling";
            break;
        case NoteMessage:
            text = *modeNote;
            break;
        default:
            break;
    }
    SetText(message, text);
    message.SetVisible(!text.empty());
}

void RideScreen::ShowDeck() {
    const TrailPlayer& player = Player();
    const PlayState state = player.State();
    if (static_cast<int>(state) != shownState) {
        shownState = static_cast<int>(state);
        // Pausing, finishing or failing brings a hidden deck back, so the play button is there to
        // go on with.
        if (state != PlayState::Playing) {
            deck.SetVisible(true);
            HoldDeck();
        }
    }
    const char* playText = ">";
    if (state == PlayState::Playing && !player.IsHeld()) {
        // An open panel keeps the deck up past its deadline.
        if (openPanel < 0 && !deck.IsHidden() && Now() > deckHideAt) deck.SetVisible(false);
        playText = "II";
    } else {
        // Moves the deadline in each frame without running playback, so the five seconds count
        // from when the video really plays.
        HoldDeck();
        // A held video is still in the Playing state, where a tap pauses it, so the button shows
        // the pause sign.
        if (state == PlayState::Loading || state == PlayState::Playing) playText = "II";
        if (state == PlayState::Finished) playText = "Replay";
        if (state == PlayState::Failed) playText = "Retry";
    }
    SetText(play, playText);
    play.SetEnabled(state != PlayState::Loading);
}

void RideScreen::ShowRiders() {
    if (openPanel != RidersPanel) return;
    const CadroComm& comm = Comm();
    // 0 is riding with the group, 1 connected but not yet in it, 2 not connected. The text is
    // written only when this number changes.
    const int line = InGroup(comm) ? 0 : comm.IsConnected() ? 1 : 2;
    if (line != shownGroupLine) {
        shownGroupLine = line;
        SetText(ridersGroup, line == 0 ? "On " + trailName : line == 1 ? "Joining the trail..." : "Not connected");
    }
    members.Tick();
}

void RideScreen::Tick(float) {
    ShowMessage();
    // Compared as whole seconds, so the clock's text is built about once a second and not in each
    // frame.
    const long seconds = static_cast<long>(std::max(0.0, Player().Time()));
    if (seconds != shownSeconds) {
        shownSeconds = seconds;
        SetText(hudTime, FormatTime(static_cast<double>(seconds)));
    }
    ShowSensor(statPower, hudPower, SensorKind::Trainer);
    TextBuffer speed;
    SetText(hudSpeed, Print(speed, "%.1fx", static_cast<double>(Player().Speed())));
    ShowSensor(statHeart, hudHeart, SensorKind::HeartRate);

    const CadroComm& comm = Comm();
    // Declared outside the block below because ridersText may point into it until SetText.
    TextBuffer riders;
    std::string_view ridersText = "-- riders";
    if (InGroup(comm)) {
        const std::size_t count = comm.Members().size();
        // An empty member list keeps the dashes, as if outside a group.
        if (count == 1) ridersText = "1 rider";
        if (count > 1) ridersText = Print(riders, "%zu riders", count);
    }
    SetText(hudRiders, ridersText);

    ShowDeck();
    mic.EnableClass(On, Voice().MicOn());
    mic.SetEnabled(comm.IsActive());
    voice.EnableClass(On, Voice().SpeakerOn());
    trailSound.EnableClass(On, Player().TrailSound());

    ShowRiders();
    // The mark follows the audio's own selection, so turning the music off clears it without the
    // tap handler touching the buttons.
    if (openPanel == AudioPanel) {
        const std::string selection = RideAudio().Selection();
        for (const Choice& choice : choiceButtons) choice.button.EnableClass("choice--on", choice.selection == selection);
    }
}

}  // namespace cadro

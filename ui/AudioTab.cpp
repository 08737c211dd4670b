/*
 * Runs a page of three foldouts: the channel list, a named quick chat and the music list. Taps are
 * passed on to the voice controller or the music component, and Tick then reads the resulting
 * state back each time and sets the widgets from it, so a group changed elsewhere shows here too.
 * Channel rows are the exception: they are rebuilt only when the channel list announces a change.
 * Channels and chats share the one current group, and a chat is told apart by ChatPrefix at the
 * start of its group.
 */
#include "ui/AudioTab.h"

#include <charconv>

#include "app/CadroPrefs.h"
#include "comm/CadroComm.h"
#include "music/MyMusic.h"
#include "platform/ui/Pieces.h"
#include "ui/MyMusicView.h"
#include "ui/PullToRefresh.h"
#include "voice/AudioChannels.h"
#include "voice/CadroVoice.h"

namespace cadro {

using namespace platform::ui;

namespace {

constexpr const char* Separator = " \xC2\xB7 ";  // " · "
constexpr const char* On = "list-row--on";
constexpr const char* DeckOn = "deck-btn--on";

// The trimmed text: blanks around a name are no part of it.
std::string Trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // A character that is not blank exists by now, so this search cannot fail. For " \tab " first
    // is 2 and last is 3, which keeps 2 characters.
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// The channel's name of `group`, without copying it; null when the group is no channel.
const std::string* ChannelName(const std::string& group) {
    // The result points into the channel list itself, so use it at once and do not keep it past a
    // change of that list.
    for (const AudioChannels::Channel& channel : AudioChannels::All()) {
        if (channel.group == group) return &channel.name;
    }
    return nullptr;
}

// The largest 64-bit number has 20 digits, so 24 characters suffice and the error code need not be
// read. to_chars writes no closing NUL, hence the append by range.
void AppendNumber(std::string& text, std::size_t number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(digits, end);
}

}  // namespace

// members is built from membersList, and C++ initialises fields in the order the class declares
// them, so membersList must stay declared before it.
AudioTab::AudioTab(Element root, CadroUI& ui)
    : UiPage(root, ui),
      channelFold(Find<FoldoutElement>("channel-fold")),
      channelList(Find<Element>("channel-list")),
      chatFold(Find<FoldoutElement>("chat-fold")),
      chatName(Find<TextField>("chat-name")),
      joinLeave(Find<Button>("join-leave")),
      mic(Find<Button>("mic")),
      speaker(Find<Button>("speaker")),
      chatStatus(Find<Label>("chat-status")),
      membersList(Find<Element>("members")),
      members(membersList, Voice()),
      musicFold(Find<FoldoutElement>("music-fold")),
      musicGuest(Find<Label>("music-guest")),
      musicStatus(Find<Label>("music-status")) {
    FillChannels();
    channelsToken = AudioChannels::Changed.Subscribe([this] { FillChannels(); });

    chatName.SetText(CadroPrefs::CustomGroup());
    joinLeave.OnTap([this] { JoinOrLeave(); });
    mic.OnTap([this] { Voice().ToggleMicrophone(); });
    speaker.OnTap([this] { Voice().SetSpeakerOn(!Voice().SpeakerOn()); });

    pull = std::make_unique<PullToRefresh>(root, Find<ScrollView>("scroll"), Find<Element>("music-pull-area"),
                                           Find<Label>("music-pull-hint"), ui, [this] { MyMusic().Load(); });
    const Button add = Find<Button>("music-add");
    music = std::make_unique<MyMusicView>(Find<Element>("music-list"), add, MyMusic(), ui,
                                          [this] { return TapsBlocked(); });
    add.OnTap([this] {
        if (!TapsBlocked()) MyMusic().AddFromFiles();
    });
}

// The subscribed callback holds this page's pointer, so it must be gone before the page is.
AudioTab::~AudioTab() { AudioChannels::Changed.Unsubscribe(channelsToken); }

// pull is made near the end of the constructor, so nothing may call this before then.
bool AudioTab::TapsBlocked() const { return pull->TapsBlocked(); }

void AudioTab::FillChannels() {
    channelList.RemoveAllChildren();
    channelRows.clear();
    const auto& all = AudioChannels::All();
    for (std::size_t i = 0; i < all.size(); ++i) {
        Button row = Pieces::ListRow(all[i].name, {});
        // With three channels, row 0 gets first and line, row 1 line, row 2 last; a lone channel
        // is both first and last, without a line.
        row.EnableClass("list-row--first", i == 0);
        row.EnableClass("list-row--last", i + 1 == all.size());
        row.EnableClass("list-row--line", i + 1 < all.size());
        // The handler gets its own copy of the name, since the list may be replaced while the row
        // still stands.
        const std::string name = all[i].name;
        row.OnTap([this, name] { ChooseChannel(name); });
        channelList.Append(row);
        channelRows.push_back({name, row});
    }
}

void AudioTab::ChooseChannel(const std::string& name) {
    if (TapsBlocked()) return;
    const std::optional<std::string> group = AudioChannels::GroupOf(name);
    if (!group) return;
    // Tapping the channel that is already on turns it off.
    if (Comm().Group() == *group) {
        Voice().LeaveGroup();
    } else {
        Voice().JoinGroup(*group);
    }
}

bool AudioTab::InChat() const {
    const std::string& group = Comm().Group();
    return Voice().InGroup() && group.starts_with(ChatPrefix);
}

// Tests InChat just as the button's label does, so a tap does what the label says. A blank name is
// neither saved nor joined.
void AudioTab::JoinOrLeave() {
    if (InChat()) {
        Voice().LeaveGroup();
        return;
    }
    const std::string name = Trimmed(chatName.Text());
    if (name.empty()) return;
    CadroPrefs::SetCustomGroup(name);
    Voice().JoinGroup(std::string(ChatPrefix) + name);
}

void AudioTab::OnShow() { members.Refresh(); }

void AudioTab::ShowTitle(const FoldoutElement& fold, const std::string& wanted, std::string& shown) {
    if (wanted == shown) return;
    shown = wanted;
    fold.SetTitle(shown);
}

// Clears `text` first, so a caller with a half-built title must pass another string and append the
// result.
void AudioTab::InTheChat(std::size_t count, std::string& text) {
    text.clear();
    AppendNumber(text, count);
    text.append(" in the chat");
}

void AudioTab::Tick(float) {
    const std::string* channel = ChannelName(Comm().Group());
    for (const ChannelRow& row : channelRows) row.button.EnableClass(On, channel && *channel == row.name);
    // `title` is scratch shared by all three folds: each one starts it with assign and hands it to
    // ShowTitle before the next.
    title.assign("Channel").append(Separator).append(channel ? *channel : "Off");
    ShowTitle(channelFold, title, channelTitle);

    ShowChat();
    ShowMusic();
    music->Tick();
    pull->Tick();
}

void AudioTab::ShowChat() {
    const bool inChat = InChat();
    const bool joined = inChat && InGroup(Comm());
    const std::size_t count = Comm().Members().size();
    const bool micOn = Voice().MicOn();

    SetText(joinLeave, inChat ? "Leave" : "Join");
    joinLeave.EnableClass("btn--green", !inChat);
    chatName.SetEnabled(!inChat);
    mic.SetEnabled(inChat && Comm().IsConnected());
    mic.EnableClass(DeckOn, micOn);
    speaker.EnableClass(DeckOn, Voice().SpeakerOn());

    if (!inChat) {
        SetText(chatStatus, "Enter a name and Join: friends who join the same name can talk.");
    } else if (!joined) {
        SetText(chatStatus, "Joining...");
    } else if (count > 1) {
        InTheChat(count, text);
        SetText(chatStatus, text);
    } else {
        SetText(chatStatus, "Just you so far.");
    }
    SetVisible(membersList, inChat);
    members.Tick();

    title.assign("Quick Chat");
    // The summary is only for a closed fold, as an open one shows the status label. InChat has
    // proved the prefix is there, so substr cannot throw. Group ChatPrefix + "ride" with 3 members
    // and the microphone on gives "Quick Chat: ride · 3 in the chat · mic on".
    if (inChat && !chatFold.IsOpen()) {
        title.append(": ").append(std::string_view(Comm().Group()).substr(ChatPrefix.size())).append(Separator);
        if (!joined) {
            title.append("joining");
        } else if (count > 1) {
            InTheChat(count, text);
            title.append(text);
        } else {
            title.append("just you");
        }
        if (micOn) title.append(Separator).append("mic on");
    }
    ShowTitle(chatFold, title, chatTitle);
}

void AudioTab::ShowMusic() {
    // The class needs its namespace here because the page's own MyMusic() hides the name.
    cadro::MyMusic& tracks = MyMusic();
    SetVisible(musicGuest, !tracks.UsesServer());
    const std::string_view status = tracks.Loading() ? std::string_view("Loading...") : tracks.Status();
    SetVisible(musicStatus, !status.empty());
    SetText(musicStatus, status);

    title.assign("My Music").append(Separator);
    AppendNumber(title, tracks.Tracks().size());
    // The test above 0 also keeps a negative count from turning huge in the cast.
    if (const int transfers = tracks.Transfers(); transfers > 0) {
        title.append(Separator);
        AppendNumber(title, static_cast<std::size_t>(transfers));
        title.append(" transferring");
    }
    ShowTitle(musicFold, title, musicTitle);
}

}  // namespace cadro

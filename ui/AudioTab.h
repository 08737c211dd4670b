#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Event.h"
#include "ui/MembersView.h"
#include "ui/UiPage.h"

namespace cadro {

class MyMusicView;
class PullToRefresh;

// The fourth tab: the audio channels, a quick chat in a group of the rider's own naming with the
// microphone, the speaker and the members, and the rider's own music with pull to refresh. A
// closed section's title says how it stands.
class AudioTab final : public UiPage {
public:
    static constexpr std::string_view ChatPrefix = "qc_";

    AudioTab(platform::ui::Element root, CadroUI& ui);
    ~AudioTab() override;

    void OnShow() override;
    void Tick(float deltaTime) override;

    void FillChannels();
    // Joins the channel, or leaves it when it is the one joined.
    void ChooseChannel(const std::string& name);
    // In a quick-chat group (joined or still joining).
    bool InChat() const;
    void JoinOrLeave();

    MyMusicView& Music() const { return *music; }
    bool TapsBlocked() const;

private:
    struct ChannelRow {
        std::string name;
        platform::ui::Button button;
    };
    void ShowChat();
    void ShowMusic();
    // Writes a foldout's title only when it differs from the one shown.
    static void ShowTitle(const platform::ui::FoldoutElement& fold, const std::string& title, std::string& shown);
    // "<n> in the chat" into `text`.
    static void InTheChat(std::size_t count, std::string& text);

    platform::ui::FoldoutElement channelFold;
    platform::ui::Element channelList;
    std::vector<ChannelRow> channelRows;
    platform::Event<>::Token channelsToken = 0;

    platform::ui::FoldoutElement chatFold;
    platform::ui::TextField chatName;
    platform::ui::Button joinLeave;
    platform::ui::Button mic;
    platform::ui::Button speaker;
    platform::ui::Label chatStatus;
    platform::ui::Element membersList;
    MembersView members;

    platform::ui::FoldoutElement musicFold;
    platform::ui::Label musicGuest;
    platform::ui::Label musicStatus;
    std::unique_ptr<PullToRefresh> pull;
    std::unique_ptr<MyMusicView> music;

    // The titles as written, and the frame's texts, reused so that a frame allocates nothing.
    std::string channelTitle, chatTitle, musicTitle;
    std::string title, text;
};

}  // namespace cadro

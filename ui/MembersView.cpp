/*
 * Fills a container with one row per group member, and rebuilds it whole instead of patching
 * single rows. Two paths lead to Refresh: the voice controller's change event, and Tick, which
 * compares a short text of connection and group with the one kept at the last rebuild. Refresh
 * leaves a single note instead of rows while there is no connection or the app is in the lobby.
 */
#include "ui/MembersView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>
#include <algorithm>

#include "platform/Text.h"
#include "ui/UiBackend.h"

namespace cadro {

using platform::ui::Element;
using platform::ui::Label;

// shownState starts empty while State() contains at least a "|", so the first Tick builds the rows
// even if no event has come.
MembersView::MembersView(Element container, UiBackend& voice)
    : container(container), voice(voice), changedToken(voice.VoiceChanged().Subscribe([this] { Refresh(); })) {}

// The subscribed lambda holds `this`, so the subscription must end with the view.
MembersView::~MembersView() { voice.VoiceChanged().Unsubscribe(changedToken); }

// Connected in a group called "alps" this gives "True|alps"; a change of either part makes Tick
// rebuild.
std::string MembersView::State() const {
    return std::string(voice.CommConnected() ? "True" : "False") + "|" + voice.CurrentGroup();
}

std::vector<LibCommClient::MemberPtr> MembersView::Sorted(const LibCommClient::MemberMap& members,
                                                          std::int32_t selfId) {
    std::vector<LibCommClient::MemberPtr> list;
    list.reserve(members.size());
    for (const auto& [id, member] : members) list.push_back(member);
    std::stable_sort(list.begin(), list.end(),
                     [selfId](const LibCommClient::MemberPtr& a, const LibCommClient::MemberPtr& b) {
                         const bool aSelf = a->TpId == selfId;
                         const bool bSelf = b->TpId == selfId;
                         if (aSelf != bSelf) return aSelf;
                         // "Anna" and "anna" are equal here, so their ids decide the order and it
                         // stays the same from one rebuild to the next.
                         const int byName = platform::Text::CompareCulture(platform::Text::ToLower(a->UserName),
                                                                           platform::Text::ToLower(b->UserName));
                         if (byName != 0) return byName < 0;
                         return a->TpId < b->TpId;
                     });
    return list;
}

void MembersView::AddNote(const char* text) {
    Label note(new QLabel(QString::fromUtf8(text)));
    note.AddClass("note");
    container.Append(note);
}

void MembersView::Refresh() {
    // Stored before the early returns; otherwise Tick would rebuild the note every frame.
    shownState = State();
    container.RemoveAllChildren();
    if (!voice.CommConnected()) {
        AddNote("Not connected.");
        return;
    }
    if (voice.CurrentGroup() == LibCommClient::Lobby) {
        AddNote("Not in a group.");
        return;
    }
    const std::int32_t selfId = voice.SelfId();
    for (const LibCommClient::MemberPtr& member : Sorted(voice.Members(), selfId)) {
        const bool own = member->TpId == selfId;
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        Element(row).AddClass("member-row");

        Label name(new QLabel(QString::fromStdString(own ? member->UserName + "  (you)" : member->UserName)));
        name.AddClass("member-name");
        name.ElideToWidth();
        if (own) name.AddClass("member-you");
        line->addWidget(name.Widget(), 1);

        const nlohmann::json& info = own ? voice.OwnInfo() : member->Info;
        const auto mic = info.find("mic");
        // A missing "mic" or one that is not a string counts as off; the type is checked first
        // because get<std::string>() throws on other types.
        const bool micOn = mic != info.end() && mic->is_string() && mic->get<std::string>() == "on";
        Label chip(new QLabel(micOn ? "mic on" : "mic off"));
        chip.AddClass("mic-chip");
        if (micOn) chip.AddClass("mic-chip--on");
        line->addWidget(chip.Widget());
        container.Append(Element(row));
    }
}

void MembersView::Tick() {
    if (State() != shownState) Refresh();
}

}  // namespace cadro

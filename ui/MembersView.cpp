/*
 * Lists the riders of the current group and keeps the list in step from two sides: the voice
 * controller's event calls Refresh directly, and Tick calls it when the connection or the group
 * differs from what the rows were built for. Refresh records that pair first, then shows either a
 * note or the sorted members.
 */
#include "ui/MembersView.h"

#include <algorithm>

#include "platform/Text.h"
#include "comm/CadroComm.h"
#include "voice/CadroVoice.h"

namespace cadro {

using platform::ui::Element;

// Comm() must not be null here. The token is the last member, so the rest is built before a change
// can call Refresh.
MembersView::MembersView(Element container, CadroVoice& voice)
    : rows(container, platform::ui::StatusRows::Members),
      voice(voice),
      comm(*voice.Comm()),
      changedToken(voice.Changed.Subscribe([this] { Refresh(); })) {}

// The subscription holds `this`, so it must end with the view.
MembersView::~MembersView() { voice.Changed.Unsubscribe(changedToken); }

bool MembersView::Changed() const {
    const bool connected = comm.IsConnected();
    // The group counts only while connected; two looks without a connection are no change.
    return connected != shownConnected || (connected && !comm.CurrentGroupIs(shownGroup));
}

std::vector<LibCommClient::MemberPtr> MembersView::Sorted(const LibCommClient::MemberMap& members,
                                                          std::int32_t selfId) {
    // Lower-cased once per member and one collator for the whole sort.
    struct Keyed {
        std::string name;
        LibCommClient::MemberPtr member;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(members.size());
    for (const auto& [id, member] : members) keyed.push_back({platform::Text::ToLower(member->UserName), member});
    const platform::Text::CultureOrder order;
    std::stable_sort(keyed.begin(), keyed.end(), [selfId, &order](const Keyed& a, const Keyed& b) {
        const bool aSelf = a.member->TpId == selfId;
        const bool bSelf = b.member->TpId == selfId;
        // With self 9 "Zoe", 7 "bob" and 3 "Bob", the order is Zoe, Bob, bob: self first, then
        // equal names by id.
        if (aSelf != bSelf) return aSelf;
        const int byName = order.Compare(a.name, b.name);
        if (byName != 0) return byName < 0;
        return a.member->TpId < b.member->TpId;
    });
    std::vector<LibCommClient::MemberPtr> list;
    list.reserve(keyed.size());
    for (Keyed& entry : keyed) list.push_back(std::move(entry.member));
    return list;
}

void MembersView::Refresh() {
    shownConnected = comm.IsConnected();
    shownGroup = shownConnected ? comm.CurrentGroup() : std::string();
    if (!shownConnected) {
        rows.ShowNote("Not connected.");
        return;
    }
    if (shownGroup == LibCommClient::Lobby) {
        rows.ShowNote("Not in a group.");
        return;
    }
    const std::int32_t selfId = comm.SelfId();
    const std::vector<LibCommClient::MemberPtr> members = Sorted(comm.Members(), selfId);
    std::string ownName;  // the lines hold views: it lives until Show returns
    std::vector<platform::ui::StatusRows::Line> lines;
    lines.reserve(members.size());
    for (const LibCommClient::MemberPtr& member : members) {
        const bool own = member->TpId == selfId;
        const nlohmann::json& info = own ? comm.Info() : member->Info;
        const auto mic = info.find("mic");
        // A missing "mic" or one that is not a string reads as off; the type is tested first
        // because get would throw.
        const bool micOn = mic != info.end() && mic->is_string() && mic->get<std::string>() == "on";
        std::string_view name = member->UserName;
        if (own) {
            ownName = member->UserName + "  (you)";
            name = ownName;
        }
        lines.push_back({name, own, micOn ? "mic on" : "mic off", micOn});
    }
    rows.Show(lines);
}

void MembersView::Tick() {
    if (Changed()) Refresh();
}

}  // namespace cadro

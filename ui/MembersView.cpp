#include "ui/MembersView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>
#include <algorithm>

#include "platform/Text.h"
#include "comm/CadroComm.h"
#include "voice/CadroVoice.h"

namespace cadro {

using platform::ui::Element;
using platform::ui::Label;

MembersView::MembersView(Element container, CadroVoice& voice)
    : container(container),
      voice(voice),
      comm(*voice.Comm()),
      changedToken(voice.Changed.Subscribe([this] { Refresh(); })) {}

MembersView::~MembersView() { voice.Changed.Unsubscribe(changedToken); }

bool MembersView::Changed() const {
    const bool connected = comm.IsConnected();
    return connected != shownConnected || (connected && comm.CurrentGroup() != shownGroup);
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

namespace {
QLabel* PlainLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);  // riders choose their own names
    return label;
}
}  // namespace

void MembersView::AddNote(const char* text) {
    Label note(PlainLabel(QString::fromUtf8(text)));
    note.AddClass("note");
    container.Append(note);
}

void MembersView::Refresh() {
    shownConnected = comm.IsConnected();
    shownGroup = shownConnected ? comm.CurrentGroup() : std::string();
    container.RemoveAllChildren();
    if (!shownConnected) {
        AddNote("Not connected.");
        return;
    }
    if (shownGroup == LibCommClient::Lobby) {
        AddNote("Not in a group.");
        return;
    }
    const std::int32_t selfId = comm.SelfId();
    for (const LibCommClient::MemberPtr& member : Sorted(comm.Members(), selfId)) {
        const bool own = member->TpId == selfId;
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        Element(row).AddClass("member-row");

        Label name(PlainLabel(QString::fromStdString(own ? member->UserName + "  (you)" : member->UserName)));
        name.AddClass("member-name");
        name.ElideToWidth();
        if (own) name.AddClass("member-you");
        line->addWidget(name.Widget(), 1);

        const nlohmann::json& info = own ? comm.Info() : member->Info;
        const auto mic = info.find("mic");
        const bool micOn = mic != info.end() && mic->is_string() && mic->get<std::string>() == "on";
        Label chip(PlainLabel(micOn ? "mic on" : "mic off"));
        chip.AddClass("mic-chip");
        if (micOn) chip.AddClass("mic-chip--on");
        line->addWidget(chip.Widget());
        container.Append(Element(row));
    }
}

void MembersView::Tick() {
    if (Changed()) Refresh();
}

}  // namespace cadro

#pragma once

#include <string>
#include <vector>

#include "CommClient/Member.h"
#include "platform/Event.h"
#include "platform/ui/Element.h"
#include "platform/ui/Pieces.h"

namespace cadro {

class CadroComm;
class CadroVoice;

// The riders of the group the app is in, one row per member with the microphone's state, in a
// container that its owner gives it. Rebuilt at each change of the voice controller and when the
// connection or the group changed (Tick).
class MembersView {
public:
    MembersView(platform::ui::Element container, CadroVoice& voice);
    ~MembersView();
    MembersView(const MembersView&) = delete;
    MembersView& operator=(const MembersView&) = delete;

    void Refresh();
    void Tick();

    // The members in the order of the rows: the rider first, then by name without regard to case
    // in the locale's order, then by id.
    static std::vector<LibCommClient::MemberPtr> Sorted(const LibCommClient::MemberMap& members, std::int32_t selfId);

private:
    bool Changed() const;
    platform::ui::StatusRows rows;
    CadroVoice& voice;
    CadroComm& comm;
    // What the rows were built for.
    bool shownConnected = false;
    std::string shownGroup;
    platform::Event<>::Token changedToken;
};

}  // namespace cadro

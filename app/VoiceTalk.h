#pragma once

#include <string>

#include "platform/Component.h"

namespace cadro {

class CadroVoice;

// `cadro --group GROUP [--mic]`: talks without a screen to tap. Connects, joins the group and, with
// the microphone asked for, switches it on once the talk path runs; logs the voice counters every
// few seconds.
class VoiceTalk final : public platform::Component {
public:
    static constexpr double ReportSeconds = 2;

    VoiceTalk(CadroVoice& voice, std::string group, bool mic) : voice(voice), group(std::move(group)), mic(mic) {}

protected:
    void Start() override;
    void Update() override;

private:
    CadroVoice& voice;
    const std::string group;
    const bool mic;
    bool micAsked = false;
    double nextReport = 0;
};

}  // namespace cadro

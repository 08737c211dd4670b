/*
 * Joins one voice group at start; each frame after that, Update switches the microphone on when it
 * can and logs the voice counters when a report is due.
 */
#include "app/VoiceTalk.h"

#include "CommClient.Voice/IVoiceIO.h"
#include "app/AppLog.h"
#include "comm/CadroComm.h"
#include "platform/Host.h"
#include "voice/CadroVoice.h"

namespace cadro {

void VoiceTalk::Start() {
    voice.Connect();
    voice.JoinGroup(group);
    nextReport = GetHost().Realtime() + ReportSeconds;
}

void VoiceTalk::Update() {
    // Waits for both the voice path and the UDP channel; micAsked limits this to one request per
    // run.
    if (mic && !micAsked && voice.VoiceStarted() && voice.Comm()->IsUdpReady()) {
        micAsked = true;
        voice.StartMicrophone();
    }
    const double now = GetHost().Realtime();
    if (now < nextReport) return;
    nextReport = now + ReportSeconds;
    const auto* path = voice.Voice();
    AppLog::Add("Voice: group " + voice.Comm()->CurrentGroup() + ", " + std::to_string(voice.SentClips()) +
                " sent, " + std::to_string(voice.RecvClips()) + " received, " + std::to_string(path->BufferedMs()) +
                " ms buffered, " + std::to_string(path->Underruns()) + " underruns; " + path->DebugInfo());
}

}  // namespace cadro

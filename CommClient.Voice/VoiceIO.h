#pragma once

#include "CommClient.Voice/IVoiceIO.h"

namespace platform {
class SceneObject;
}

namespace LibCommClient::Voice {

// Makes the talk path: an AndroidVoiceIO on `object`.
class VoiceIO {
public:
    static IVoiceIO* Create(platform::SceneObject& object);
};

}  // namespace LibCommClient::Voice

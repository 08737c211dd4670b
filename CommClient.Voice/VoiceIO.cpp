/*
 * Adds an AndroidVoiceIO component to the given object and returns it as a non-owning interface
 * pointer.
 */
#include "CommClient.Voice/VoiceIO.h"

#include "CommClient.Voice/AndroidVoiceIO.h"
#include "platform/SceneObject.h"

namespace LibCommClient::Voice {

IVoiceIO* VoiceIO::Create(platform::SceneObject& object) { return &object.AddComponent<AndroidVoiceIO>(); }

}  // namespace LibCommClient::Voice

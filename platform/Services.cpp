/*
 * Keeps one process-wide set of facility pointers and hands out references through it. Nothing
 * here owns or locks them, so each facility must outlive its time in the set.
 */
#include "platform/Services.h"

#include <stdexcept>

#include "platform/Log.h"

namespace platform {

namespace {
ServiceSet installed;

template <typename T>
T& Require(T* facility, const char* name) {
    // GetHost without a host throws with "platform service not installed: host".
    if (!facility) throw std::logic_error(std::string("platform service not installed: ") + name);
    return *facility;
}
}  // namespace

// Replaces the whole set: a field left null uninstalls that facility.
void Services::Install(const ServiceSet& set) { installed = set; }

// Refers to the live set, so a caller that wants to restore it must copy it before the next
// Install.
const ServiceSet& Services::Current() { return installed; }

Log& Services::GetLog() {
    // Built on first use, so errors can be logged before any Install.
    static StderrLog fallback;
    return installed.log ? *installed.log : fallback;
}

SettingsStore& Services::GetSettings() { return Require(installed.settings, "settings"); }

const Paths& Services::GetPaths() { return Require(installed.paths, "paths"); }

android::System& Services::GetSystem() { return Require(installed.system, "system"); }

Screen& Services::GetScreen() { return Require(installed.screen, "screen"); }

Host& Services::GetHost() { return Require(installed.host, "host"); }

WebClient& Services::GetWeb() { return Require(installed.web, "web"); }

VideoPlayer& Services::GetVideo() { return Require(installed.video, "video"); }

AudioEngine& Services::GetAudio() { return Require(installed.audio, "audio"); }

Microphone& Services::GetMicrophone() { return Require(installed.microphone, "microphone"); }

ImageDecoder& Services::GetImages() { return Require(installed.images, "images"); }

UrlOpener& Services::GetUrls() { return Require(installed.urls, "urls"); }

}  // namespace platform

#pragma once

namespace platform {

class Host;
class Log;
class Paths;
class Screen;
class SettingsStore;
class WebClient;
class VideoPlayer;
class AudioEngine;
class Microphone;
class ImageDecoder;
class UrlOpener;
namespace android {
class System;
}

// The platform facilities that the app's static classes reach.
struct ServiceSet {
    Log* log = nullptr;
    SettingsStore* settings = nullptr;
    const Paths* paths = nullptr;
    android::System* system = nullptr;
    Screen* screen = nullptr;
    Host* host = nullptr;
    WebClient* web = nullptr;
    VideoPlayer* video = nullptr;
    AudioEngine* audio = nullptr;
    Microphone* microphone = nullptr;
    ImageDecoder* images = nullptr;
    UrlOpener* urls = nullptr;
};

// Installed by the app on the main thread at start-up, before any other thread runs, and by tests
// (ScopedServices). Reading is safe from any thread while no install happens.
class Services {
public:
    static void Install(const ServiceSet& set);
    static const ServiceSet& Current();

    // With no log installed, lines go to stderr.
    static Log& GetLog();
    // These throw std::logic_error when the facility is not installed: a set-up fault.
    static SettingsStore& GetSettings();
    static const Paths& GetPaths();
    static android::System& GetSystem();
    static Screen& GetScreen();
    static Host& GetHost();
    static WebClient& GetWeb();
    static VideoPlayer& GetVideo();
    static AudioEngine& GetAudio();
    static Microphone& GetMicrophone();
    static ImageDecoder& GetImages();
    static UrlOpener& GetUrls();
};

// Installs a set for its lifetime and restores the previous one after.
class ScopedServices {
public:
    explicit ScopedServices(const ServiceSet& set) : previous(Services::Current()) {
        Services::Install(set);
    }
    ~ScopedServices() { Services::Install(previous); }
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;

private:
    ServiceSet previous;
};

}  // namespace platform

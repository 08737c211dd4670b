#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Host.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/testing/CapturingLog.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/FakeImageDecoder.h"
#include "platform/testing/FakeScreen.h"
#include "platform/testing/FakeSystem.h"
#include "platform/testing/FakeVideoPlayer.h"
#include "platform/testing/MemorySettingsStore.h"
#include "platform/testing/ScriptedWebClient.h"

namespace platform::testing {

// A fresh, empty folder below the system's temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path; }

private:
    std::filesystem::path path;
};

// Everything a unit test of a component needs: a host on a fake clock and the fakes of every
// platform service, installed as the current services for the object's lifetime (web requests go
// to a ScriptedWebClient).
// Step() advances the clock and runs one frame; nothing ever sleeps.
class SteppedHost {
public:
    SteppedHost();
    ~SteppedHost();

    Host& GetHost() { return *host; }
    FakeClock& Clock() { return clock; }
    CapturingLog& Log() { return log; }
    MemorySettingsStore& Settings() { return settings; }
    FakeSystem& System() { return system; }
    FakeScreen& Screen() { return screen; }
    FakeImageDecoder& Images() { return images; }
    // Web requests are answered from its script, at the frame after they are sent.
    ScriptedWebClient& Web() { return web; }
    FakeVideoPlayer& Video() { return video; }
    const Paths& GetPaths() const { return *paths; }

    // Advances the clock by `seconds`, then runs one frame.
    void Step(double seconds = 1.0 / 60);
    // Runs frames `seconds` apart until `total` seconds have passed.
    void RunFor(double total, double seconds = 1.0 / 60);

private:
    TempFolder folder;
    FakeClock clock;
    CapturingLog log;
    MemorySettingsStore settings;
    FakeSystem system;
    FakeScreen screen;
    FakeImageDecoder images;
    ScriptedWebClient web;
    FakeVideoPlayer video;
    std::unique_ptr<Paths> paths;
    std::unique_ptr<Host> host;
    std::unique_ptr<ScopedServices> services;
};

}  // namespace platform::testing

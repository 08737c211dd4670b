#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/Host.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/testing/CapturingLog.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/FakeImageDecoder.h"
#include "platform/testing/FakeScreen.h"
#include "platform/testing/FakeSystem.h"
#include "platform/testing/FakeUrlOpener.h"
#include "platform/testing/FakeVideoPlayer.h"
#include "platform/testing/MemorySettingsStore.h"
#include "platform/testing/ScriptedWebClient.h"
#include "platform/testing/Wait.h"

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
// Step() advances the clock and runs one frame; only StepUntil sleeps, for real services.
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
    // Addresses the code asked the browser to open.
    FakeUrlOpener& Urls() { return urls; }
    const Paths& GetPaths() const { return *paths; }

    // Advances the clock by `seconds`, then runs one frame.
    void Step(double seconds = 1.0 / 60);
    // Runs frames `seconds` apart until `total` seconds have passed.
    void RunFor(double total, double seconds = 1.0 / 60);
    // Steps frames `frameSeconds` apart until `done` holds after one, sleeping `pause` of real
    // time between them (real services need it); false once the sleeps add up to `bound`.
    template <typename Done>
    bool StepUntil(Done&& done, double frameSeconds, std::chrono::nanoseconds bound,
                   std::chrono::nanoseconds pause) {
        return WaitUntil(
            [&] {
                Step(frameSeconds);
                return done();
            },
            bound, pause);
    }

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
    FakeUrlOpener urls;
    std::unique_ptr<Paths> paths;
    std::unique_ptr<Host> host;
    std::unique_ptr<ScopedServices> services;
};

// Puts a real service in place of one of a SteppedHost's fakes (`slot`, e.g. &ServiceSet::web)
// and polls it first thing in every frame, for the object's lifetime. Declare it after the host
// and the service: it has to go before them.
class PolledService {
public:
    template <typename Base, typename Service>
    PolledService(SteppedHost& stepped, Base* ServiceSet::*slot, Service& service)
        : services(With(slot, &service)),
          host(stepped.GetHost()),
          poll(host.Polling.Subscribe([&service] { service.Poll(); })) {}
    ~PolledService() { host.Polling.Unsubscribe(poll); }
    PolledService(const PolledService&) = delete;
    PolledService& operator=(const PolledService&) = delete;

private:
    template <typename Base>
    static ServiceSet With(Base* ServiceSet::*slot, std::type_identity_t<Base>* service) {
        ServiceSet set = Services::Current();
        set.*slot = service;
        return set;
    }

    ScopedServices services;
    Host& host;
    Event<>::Token poll;
};

}  // namespace platform::testing

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/AppLog.h"
#include "platform/Services.h"
#include "platform/testing/SteppedHost.h"
#include "platform/web/CurlWebClient.h"
#include "trails/TrailCatalog.h"
#include "voice/AudioChannels.h"

namespace trails_test {

// A catalog on a stepped host over the real web client, which reaches https://localhost/ on a
// loopback server of the test. The first trail of the list is the one the tests use.
class RealCatalogTest : public ::testing::Test {
protected:
    using CacheState = cadro::TrailCatalog::VideoCacheState;

    // Call first, from SetUp; `caFile` signs the server's certificate.
    void ReachServer(const std::filesystem::path& caFile, int port) {
        cadro::AppLog::pending().Clear();
        cadro::AudioChannels::Reset();
        curl = std::make_unique<platform::CurlWebClient>(platform::CurlWebClient::Options{
            .extraCaFile = caFile, .connectTo = "localhost:443:127.0.0.1:" + std::to_string(port)});
        installed = std::make_unique<platform::testing::PolledService>(stepped, &platform::ServiceSet::web, *curl);
    }
    void TearDown() override {
        if (catalog) stepped.GetHost().Destroy(catalog->Object());
        stepped.Step();
        installed.reset();
        curl.reset();
        cadro::AudioChannels::Reset();
    }

    // Steps frames until `done` holds; the short sleeps only give the network time, and the
    // bound only turns a hang into a failure.
    template <typename Done>
    bool StepUntil(Done done) {
        using namespace std::chrono_literals;
        return stepped.StepUntil(done, 1.0 / 60, 30s, 2ms);
    }

    // A catalog as at app start, once its first fetch ended; a second call is a restart.
    cadro::TrailCatalog& Start() {
        if (catalog) {
            stepped.GetHost().Destroy(catalog->Object());
            stepped.Step();
        }
        catalog = &stepped.GetHost().CreateObject("CadroApp").AddComponent<cadro::TrailCatalog>();
        stepped.Step();
        EXPECT_TRUE(StepUntil([&] { return !catalog->Fetching(); }));
        return *catalog;
    }
    std::shared_ptr<cadro::TrailEntry> Stelvio() const {
        return catalog->Trails().empty() ? nullptr : catalog->Trails().front();
    }
    // Nothing under way for the first trail.
    bool Idle() const {
        const CacheState state = catalog->CacheState(*Stelvio());
        return state != CacheState::Checking && state != CacheState::Queued && state != CacheState::Downloading;
    }

    platform::testing::SteppedHost stepped;
    std::unique_ptr<platform::CurlWebClient> curl;
    std::unique_ptr<platform::testing::PolledService> installed;
    cadro::TrailCatalog* catalog = nullptr;
};

}  // namespace trails_test

/*
 * Runs a group ride against a real comm server inside the test process, to see that the rider
 * joins the trail's group and leaves it again. An observer, which is a second comm controller on
 * the same stepped host, sits in group "t1" and lists its members. The ride asks for the group
 * through the voice controller, and the tests step frames until the observer's list shows the
 * change.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/CadroPrefs.h"
#include "comm/CadroComm.h"
#include "platform/testing/EnvScope.h"
#include "server/CommServer.h"
#include "server/RunningCommServer.h"
#include "tests/ride/RideFixture.h"

namespace {

using namespace std::chrono_literals;
using cadro::CadroComm;
using cadro::RideMode;

cadro::server::CommConfig Loopback() {
    cadro::server::CommConfig config;
    config.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port, which is then read from the running server.
    config.tcp_port = 0;
    config.log = nullptr;
    return config;
}

// A group ride against the reference comm server (in-process, loopback). A second comm
// controller on the same host watches the trail's group as another rider would.
class RideGroup : public ride_test::RideFixture {
protected:
    RideGroup() {
        observer = &stepped.GetHost().CreateObject("observer").AddComponent<CadroComm>();
        observer->SetUser("observer-1", "Observer", "cadro");
        observer->Connect("127.0.0.1", server.Port());
        observer->JoinGroup("t1");
        // The identity is set before connecting; "Rider One" is the name the observer looks for.
        voice->SetIdentity("rider-1", "Rider One", "cadro");
        voice->Connect();
    }

    bool StepUntil(const std::function<bool()>& done) {
        return stepped.StepUntil(done, 1.0 / 60, 10s, 1ms);
    }
    bool ObserverSees(const std::string& name) const {
        for (const auto& [id, member] : observer->Members()) {
            if (member->UserName == name) return true;
        }
        return false;
    }

    cadro::server::testing::RunningCommServer server{Loopback()};
    // The base fixture has already made the voice component by now, but Connect is called in the
    // constructor body, after this variable is set. The server must stay declared above, since its
    // port is read here.
    platform::testing::EnvScope port{cadro::CadroVoice::PortVariable, std::to_string(server.Port()).c_str()};
    CadroComm* observer = nullptr;
};

TEST_F(RideGroup, AGroupRideJoinsTheTrailsGroupAndSwitchingToSingleRiderLeavesIt) {
    // Both connections must stand before the ride begins, so a later timeout points to the group
    // and not to the connecting.
    ASSERT_TRUE(StepUntil([&] { return observer->IsConnected() && voice->Comm()->IsConnected(); }));
    cadro::CadroPrefs::SetRideMode(static_cast<int>(RideMode::MultipleRiders));
    PreparedVideo();
    session->Begin(ride_test::Trail("t1"));
    EXPECT_TRUE(StepUntil([&] { return ObserverSees("Rider One"); })) << "the rider never reached the group";

    session->SetMode(RideMode::SingleRider);
    EXPECT_TRUE(StepUntil([&] { return !ObserverSees("Rider One"); })) << "the rider stayed in the group";
    EXPECT_EQ(voice->Comm()->Group(), "-1");
}

}  // namespace

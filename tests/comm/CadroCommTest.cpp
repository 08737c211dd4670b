#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/AppLog.h"
#include "comm/CadroComm.h"
#include "platform/Host.h"
#include "platform/testing/Loopback.h"
#include "platform/testing/SteppedHost.h"
#include "server/CommServer.h"
#include "server/RunningCommServer.h"

namespace {

using namespace std::chrono_literals;
using cadro::AppLog;
using cadro::CadroComm;
using cadro::server::CommConfig;
using cadro::server::testing::RunningCommServer;

// The reference server on loopback, on its own thread; can be stopped and started again on the
// same port.
class TestServer : public RunningCommServer {
public:
    // Port 0 lets the system pick a free port, read back with Port(). The restart test passes that
    // port in again, because its riders keep trying the old address.
    explicit TestServer(std::uint16_t port = 0) : RunningCommServer(Config(port)) {}

private:
    // Static because it builds the base class's argument, before this object exists.
    static CommConfig Config(std::uint16_t port) {
        CommConfig config;
        config.bind_address = "127.0.0.1";
        config.tcp_port = port;
        config.max_connections_per_address = 1000;
        config.messages_per_second = 100000;
        config.voice_per_second = 100000;
        config.log = nullptr;
        return config;
    }
};

// One comm controller on its own stepped host, with a record of what it raised and logged.
class Rider {
public:
    Rider() {
        comm = &stepped.GetHost().CreateObject("comm").AddComponent<CadroComm>();
        comm->Connected.Subscribe([this] { journal.push_back("Connected"); });
        comm->Disconnected.Subscribe([this] { journal.push_back("Disconnected"); });
        comm->MembersChanged.Subscribe([this] { ++membersChanged; });
        comm->MemberJoined.Subscribe([this](const CadroComm::Member& m) { journal.push_back("joined " + m.UserName); });
        comm->MemberLeft.Subscribe([this](const CadroComm::Member& m, const std::string& reason) {
            journal.push_back("left " + m.UserName + " " + reason);
        });
        // Lines are stamped with the stepped clock, not real time, so the retry test can compare
        // attempt times exactly.
        comm->Log.Subscribe([this](const std::string& line) { logs.push_back({stepped.Clock().Now(), line}); });
    }

    // Runs frames without moving the clock until `done` holds (the network needs real time).
    template <typename F>
    bool StepUntil(F done, std::chrono::milliseconds limit = 10s) {
        // The limit counts real time, as the stepped clock stands still here. A retry waiting on
        // that clock does not come due unless `done` itself steps it, as the restart test does.
        return stepped.StepUntil(done, 0, limit, 1ms);
    }
    // Compares whole lines and searches everything logged since the rider was built, so a line
    // from an earlier attempt counts too.
    bool Logged(const std::string& line) const {
        for (const auto& [time, text] : logs) {
            if (text == line) return true;
        }
        return false;
    }
    bool HasMember(const std::string& name) const {
        for (const auto& [id, member] : comm->Members()) {
            if (member->UserName == name) return true;
        }
        return false;
    }
    // The pointer is borrowed from the member map and does not keep the member alive, so look it
    // up again after stepping frames.
    const CadroComm::Member* MemberNamed(const std::string& name) const {
        for (const auto& [id, member] : comm->Members()) {
            if (member->UserName == name) return member.get();
        }
        return nullptr;
    }

    // Declared before the host: the controller still raises events while it is destroyed.
    std::vector<std::string> journal;
    std::vector<std::pair<double, std::string>> logs;
    int membersChanged = 0;
    platform::testing::SteppedHost stepped;
    CadroComm* comm = nullptr;
};

TEST(CommController, RetriesAtOneTwoFourEightThenGivesUp) {
    AppLog::pending().Clear();
    Rider rider;
    const auto port = platform::testing::ClosedPort();
    rider.comm->Connect("127.0.0.1", port);
    rider.comm->Connect("127.0.0.1", port + 1);  // active already: nothing
    std::vector<double> attempts;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(rider.StepUntil([&] { return rider.logs.size() >= static_cast<std::size_t>(2 * (i + 1)); }));
        attempts.push_back(rider.logs[2 * i].first);
        // Let the clock run to the next attempt.
        for (int s = 0; s < 16 && rider.logs.size() == static_cast<std::size_t>(2 * (i + 1)); ++s) rider.stepped.Step(1.0);
    }
    // The waits of 1, 2, 4 and 8 s add up: 0, 0+1=1, 1+2=3, 3+4=7, 7+8=15. Comparing doubles for
    // equality works because the clock moves in whole seconds.
    EXPECT_EQ(attempts, (std::vector<double>{0, 1, 3, 7, 15}));
    const std::string target = "Connecting to 127.0.0.1:" + std::to_string(port) + " ...";
    EXPECT_EQ(rider.logs[0].second, target) << "the second Connect did not change the target";
    EXPECT_EQ(rider.logs[1].second, "Connect failed, retrying in 1 s");
    EXPECT_EQ(rider.logs[7].second, "Connect failed, retrying in 8 s");
    EXPECT_EQ(rider.logs[9].second, "Connect failed; gave up after 5 tries");
    EXPECT_FALSE(rider.comm->IsActive());
    rider.stepped.RunFor(30, 1);
    EXPECT_EQ(rider.logs.size(), 10u) << "given up: no more attempts";

    rider.comm->Connect("127.0.0.1", port);
    // Ten lines are already there, so twelve means one more failed attempt. Its wait of 1 s shows
    // that the retry count was reset.
    ASSERT_TRUE(rider.StepUntil([&] { return rider.logs.size() == 12; }));
    EXPECT_EQ(rider.logs[11].second, "Connect failed, retrying in 1 s") << "a new Connect starts over";

}

TEST(CommController, ReplaysIdentityInfoAndGroupOnConnect) {
    TestServer server;
    Rider ana;
    Rider ben;
    // Nothing is connected yet, so the controller has to keep the user, the info and the group and
    // send them once the connection is up.
    ana.comm->SetUser("1", "Ana", "cadro");
    ana.comm->UpdateInfo({{"bike", "gravel"}, {"mic", true}});
    ana.comm->JoinGroup("alps/stelvio");
    ana.comm->Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(ana.StepUntil([&] { return ana.comm->CurrentGroup() == "alps/stelvio"; }));
    // Ana's own entry in the first member list raises no "joined" event.
    EXPECT_EQ(ana.journal, (std::vector<std::string>{"Connected"}));
    EXPECT_TRUE(ana.Logged("Connected"));
    ASSERT_TRUE(ana.StepUntil([&] { return ana.comm->IsUdpReady(); })) << "the UDP channel is set up on connect";

    ben.comm->SetUser("2", "Ben", "cadro");
    ben.comm->JoinGroup("alps/stelvio");
    ben.comm->Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(ben.StepUntil([&] { return ben.HasMember("Ana"); }));
    const auto* seen = ben.MemberNamed("Ana");
    EXPECT_EQ(seen->Info, (nlohmann::json{{"bike", "gravel"}, {"mic", true}})) << "info went out with the join";
    ASSERT_TRUE(ana.StepUntil([&] { return ana.HasMember("Ben"); }));
    EXPECT_EQ(ana.journal.back(), "joined Ben");

    // A null removes the key here and on the server.
    ana.comm->UpdateInfo({{"mic", nullptr}});
    // The local copy changes within the call; Ben's copy has to travel through the server, so only
    // that one needs a wait.
    EXPECT_EQ(ana.comm->Info(), (nlohmann::json{{"bike", "gravel"}}));
    // MemberNamed is not checked for null here because Ana stays in the group the whole time.
    ASSERT_TRUE(ben.StepUntil([&] { return !ben.MemberNamed("Ana")->Info.contains("mic"); }));

    ben.comm->LeaveGroup();
    ASSERT_TRUE(ana.StepUntil([&] { return !ana.HasMember("Ben"); }));
    // The second "left" is the reason sent by the server, after the name.
    EXPECT_EQ(ana.journal.back(), "left Ben left");
}

TEST(CommController, VoiceReachesTheGroupOnly) {
    TestServer server;
    Rider ana, ben, cleo;
    // Frames carry their number; ben keeps the last he heard, cleo counts the climb frames she
    // heard and the last of the others.
    std::atomic<int> benLast{-1}, cleoClimb{0}, cleoOther{-1};
    const auto number = [](const LibCommClient::Bytes& frame) { return frame.size() == 1280 ? int{frame[1]} : -2; };
    ben.comm->SetVoiceReceived([&](const LibCommClient::Bytes& frame) { benLast = number(frame); });
    cleo.comm->SetVoiceReceived([&](const LibCommClient::Bytes& frame) {
        if (frame[0] == 7) ++cleoClimb;
        cleoOther = number(frame);
    });
    for (auto* rider : {&ana, &ben}) rider->comm->JoinGroup("climb");
    cleo.comm->JoinGroup("other");
    for (auto* rider : {&ana, &ben, &cleo}) rider->comm->Connect("127.0.0.1", server.Port());
    for (auto* rider : {&ana, &ben, &cleo}) {
        ASSERT_TRUE(rider->StepUntil([&] { return rider->comm->IsUdpReady() && rider->comm->CurrentGroup() != "-1"; }));
    }
    ASSERT_TRUE(ana.StepUntil([&] { return ana.comm->Members().size() == 2; }));
    std::vector<std::uint8_t> frame(1280, 7);
    // Until ben has heard the last frame sent: the server has relayed every climb frame by then.
    ASSERT_TRUE(ana.StepUntil([&] {
        if (benLast == frame[1] && frame[1] >= 5) return true;
        ++frame[1];
        ana.comm->SendVoice(frame);
        return false;
    }));
    // Then ana talks in cleo's group: once cleo hears that, any climb frame would have come first.
    ana.comm->JoinGroup("other");
    ASSERT_TRUE(ana.StepUntil([&] { return ana.comm->CurrentGroup() == "other"; }));
    frame.assign(1280, 8);
    ASSERT_TRUE(ana.StepUntil([&] {
        if (cleoOther == frame[1] && frame[1] > 0) return true;
        ++frame[1];
        ana.comm->SendVoice(frame);
        return false;
    }));
    EXPECT_EQ(cleoClimb, 0);
}

TEST(CommController, AFailingVoiceSendDropsTheFrameAndIsLoggedOncePerKind) {
    // Ana's receive thread waits in her voice handler, so only her sends see the errors that the
    // server's vanished UDP port draws (a receive would take them). The wait outlives the riders.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    auto server = std::make_unique<TestServer>();
    Rider ana, ben;
    ana.comm->SetVoiceReceived([&](const LibCommClient::Bytes&) {
        holding = true;
        released.wait();
    });
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } releaseAtTheEnd{release};
    for (auto* rider : {&ana, &ben}) {
        rider->comm->JoinGroup("climb");
        rider->comm->Connect("127.0.0.1", server->Port());
    }
    for (auto* rider : {&ana, &ben}) {
        ASSERT_TRUE(
            rider->StepUntil([&] { return rider->comm->IsUdpReady() && rider->comm->CurrentGroup() == "climb"; }));
    }
    ASSERT_TRUE(ana.StepUntil([&] { return ana.comm->Members().size() == 2; }));
    const std::vector<std::uint8_t> frame(1280, 7);
    ASSERT_TRUE(ben.StepUntil([&] {
        ben.comm->SendVoice(frame);
        return holding.load();
    }));
    server.reset();
    // No frame runs for Ana from here: the lost TCP connection would drop the session.
    int failed = 0;
    for (int i = 0; i < 200 && failed < 5; ++i) {
        bool sent = true;
        EXPECT_NO_THROW(sent = ana.comm->SendVoice(frame));
        if (!sent) ++failed;
    }
    EXPECT_EQ(failed, 5) << "each send after a refused datagram fails";
    int lines = 0;
    for (const auto& [time, text] : ana.logs) lines += text.starts_with("Voice not sent: ") ? 1 : 0;
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(ana.Logged("Voice not sent: UDP send: Connection refused"));
}

TEST(CommController, ReconnectsAfterTheServerRestarts) {
    auto server = std::make_unique<TestServer>();
    const auto port = server->Port();
    Rider ana, ben;
    for (auto* rider : {&ana, &ben}) {
        rider->comm->JoinGroup("loop");
        rider->comm->Connect("127.0.0.1", port);
    }
    ASSERT_TRUE(ben.StepUntil([&] { return ben.comm->CurrentGroup() == "loop"; }));
    ASSERT_TRUE(ana.StepUntil([&] { return ana.comm->Members().size() == 2; }));
    // Counted just before the loss, so that the changes from joining do not blur the check for
    // exactly one more.
    const int changedBefore = ana.membersChanged;

    server.reset();
    ASSERT_TRUE(ana.StepUntil([&] { return !ana.comm->IsConnected() && ana.Logged("Connection lost, retrying in 1 s"); }));
    EXPECT_TRUE(ana.comm->Members().empty());
    EXPECT_EQ(ana.membersChanged, changedBefore + 1) << "the member copy was cleared once";
    EXPECT_EQ(std::count(ana.journal.begin(), ana.journal.end(), "Disconnected"), 1);

    server = std::make_unique<TestServer>(port);
    for (auto* rider : {&ana, &ben}) {
        ASSERT_TRUE(rider->StepUntil([&] {
            // The step comes before the check because Ben has run no frame since the server went
            // away and may still hold his old state.
            rider->stepped.Step(0.5);  // the retry waits on the app clock
            return rider->comm->IsConnected() && rider->comm->CurrentGroup() == "loop";
        }));
    }
    // No test code joins again after the restart, so the group comes from what the controller
    // remembered.
    ASSERT_TRUE(ana.StepUntil([&] { return ana.comm->Members().size() == 2; })) << "back in the wanted group";
}

TEST(CommController, DisconnectDuringAnAttemptClosesItsSessionQuietly) {
    TestServer server;
    Rider ana;
    ana.comm->Connect("127.0.0.1", server.Port());
    ana.comm->Disconnect();  // the worker is still connecting
    EXPECT_EQ(ana.journal, (std::vector<std::string>{"Disconnected"}));
    // Without frames the stale session stays open: only the main thread's handling closes it.
    platform::testing::WaitUntil([&] { return server.Get().Stats().connections != 0; }, 10s, 1ms);
    // Proves that the session reached the server, so that the zero awaited next means it was
    // closed and not that it never came.
    ASSERT_EQ(server.Get().Stats().connections, 1u) << "the worker connected";
    ASSERT_TRUE(ana.StepUntil([&] { return server.Get().Stats().connections == 0; }));
    // One more frame gives a late Connected the chance to show up before the journal is compared.
    ana.stepped.Step(0);
    EXPECT_EQ(ana.journal, (std::vector<std::string>{"Disconnected"})) << "no Connected for a stale attempt";
    EXPECT_FALSE(ana.comm->IsActive());
    EXPECT_FALSE(ana.comm->IsConnected());
    EXPECT_EQ(server.Get().Stats().connections, 0u);
}

TEST(CommController, RefusedJoinIsLoggedOnlyWhileStillWanted) {
    TestServer server;
    Rider ana;
    ana.comm->Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(ana.StepUntil([&] { return ana.comm->IsConnected() && ana.comm->SelfId() >= 0; }));
    const std::string tooLong(300, 'g');
    ana.comm->JoinGroup(tooLong);
    ASSERT_TRUE(ana.StepUntil([&] { return ana.Logged("Joining group " + tooLong + " failed"); }));
    EXPECT_EQ(ana.comm->CurrentGroup(), "-1") << "stays in the old group";

    // The added "x" makes this refusal's log line differ from the one already logged above.
    ana.comm->JoinGroup(tooLong + "x");
    ana.comm->JoinGroup("fine");  // supersedes the refused one before its answer
    ASSERT_TRUE(ana.StepUntil([&] { return ana.comm->CurrentGroup() == "fine"; }));
    EXPECT_FALSE(ana.Logged("Joining group " + tooLong + "x failed"));
}

// A listener that never accepts, with its queue full: the server's side drops every further
// handshake, so a connect to it waits (for minutes) for an answer.
class FullListener {
public:
    FullListener() : listener(platform::testing::BoundLoopbackSocket(SOCK_STREAM)) {
        ::listen(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(Port());
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);  // takes the one place
    }
    ~FullListener() {
        ::close(filler);
        ::close(listener);
    }
    std::uint16_t Port() const { return platform::testing::PortOf(listener); }

    // Whether a connect to it is waiting for the handshake.
    bool HasWaitingConnect() const {
        char remote[32];
        std::snprintf(remote, sizeof remote, "0100007F:%04X 02", Port());
        std::ifstream tcp("/proc/net/tcp");
        std::stringstream text;
        text << tcp.rdbuf();
        return text.str().find(remote) != std::string::npos;
    }

private:
    int listener;
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
};

std::size_t ThreadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(CommController, AHangingConnectNeitherHoldsItsEndNorOutlivesIt) {
    FullListener server;
    std::optional<Rider> ana;
    ana.emplace();
    // A sanitizer starts a thread of its own beside the first thread a process makes.
    std::thread([] {}).join();
    const std::size_t before = ThreadCount();
    ana->comm->Connect("127.0.0.1", server.Port());
    // The kernel's handshake state is all there is to see: polled.
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return server.HasWaitingConnect(); }, 10s, 1ms));
    ana->stepped.Step(0);
    EXPECT_FALSE(ana->comm->IsConnected());
    EXPECT_EQ(ana->logs.size(), 1u) << "still connecting";

    const auto start = std::chrono::steady_clock::now();
    ana.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, CadroComm::AttemptCloseBound) << "the end cancels the connect instead of waiting it out";
    EXPECT_EQ(ThreadCount(), before) << "the attempt's thread has ended";
    EXPECT_FALSE(server.HasWaitingConnect());
}

}  // namespace

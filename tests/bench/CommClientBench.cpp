// The communication client's hot paths, and what an idle connection costs.

#include "CommClient/Session.h"
#include "CommClient/TPTcpPdu.h"
#include "CommClient/TcpConnnection.h"
#include "CommClient/UdpConnnection.h"
#include "platform/testing/Loopback.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace LibCommClient;
using platform::testing::PortOf;

namespace {

// A rider status report as it travels: about 200 bytes of body.
TPTcpPdu TwoHundredByteMessage() {
    const nlohmann::json body = {{"group", "trail-42"}, {"tp_id", 17},           {"user_id", "u-5f3a"},
                                 {"user_name", "Ann"},   {"scene_id", "trail-42"},
                                 {"scene_pos", "0.43"},  {"speed", "1.8"}};
    return {"rider_status_update", body.dump(), std::nullopt};
}

void BM_FrameEncodeDecode200(benchmark::State& state) {
    const TPTcpPdu pdu = TwoHundredByteMessage();
    // Reports the real serialized size, so a change to the message shows up beside the timing.
    state.counters["body_bytes"] = static_cast<double>(pdu.ToJson().size());
    for (auto _ : state) {
        const Bytes frame = TcpConnnection::EncodeFrame(pdu.ToBytes());
        // The first four bytes give the payload length, and the view below starts just after the
        // header. It points into `frame`, which must stay alive until FromJson returns.
        const std::int32_t n = TcpConnnection::DecodeHeader({frame[0], frame[1], frame[2], frame[3]});
        const auto decoded = TPTcpPdu::FromJson(
            std::string_view(reinterpret_cast<const char*>(frame.data()) + TcpConnnection::HEADER_LEN,
                             static_cast<std::size_t>(n)));
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_FrameEncodeDecode200);

// Returns the JSON text without a frame header, since OnTcpMessage takes a message whose header
// has already been removed.
Bytes MemberUpdated(int tp_id, int rev) {
    const nlohmann::json member = {{"tp_id", tp_id},       {"rev", rev},
                                   {"user_id", "u-5f3a9c"}, {"user_name", "Ann Rider"},
                                   {"user_domain", "cadro"}, {"info", {{"mic", "on"}}}};
    const std::string text =
        TPTcpPdu{"member_updated", nlohmann::json{{"group", "trail-0042"}, {"member", member}}.dump(), std::nullopt}
            .ToJson();
    return Bytes(text.begin(), text.end());
}

// From the message bytes that the transport hands up to the raised event, with one subscriber.
void BM_SessionMemberUpdated(benchmark::State& state) {
    Session session("127.0.0.1", 1, nullptr, nullptr);  // never connected: only the receive path runs
    std::int64_t raised = 0;
    session.MemberUpdated.Subscribe([&](const MemberPtr&) { ++raised; });
    nlohmann::json members = nlohmann::json::array();
    // Ids 1 to 10 match those the updates use, and revision 0 lies below the first update of each
    // member.
    for (int id = 1; id <= 10; ++id)
        members.push_back({{"tp_id", id}, {"rev", 0}, {"info", nlohmann::json::object()}});
    const std::string reset =
        TPTcpPdu{"group_members", nlohmann::json{{"group", "trail-0042"}, {"you", 1}, {"members", members}}.dump(),
                 std::nullopt}
            .ToJson();
    constexpr int kMessages = 1 << 14;
    std::vector<Bytes> updates;
    // Updates go round the ten members with ever higher revisions: i = 0 gives id 1 at revision 1,
    // and i = 10 gives id 1 again at revision 11. They are built up front to keep JSON building
    // out of the timing.
    for (int i = 0; i < kMessages; ++i)
        updates.push_back(MemberUpdated(1 + i % 10, 1 + i));
    // Starts at the end so that the first pass sends the member list before any update.
    std::size_t next = kMessages;
    for (auto _ : state) {
        // Replaying the updates without a reset would offer revisions the members have already
        // passed. The reset is kept out of the timing.
        if (next == kMessages) {
            state.PauseTiming();
            session.OnTcpMessage(Bytes(reset.begin(), reset.end()));  // revisions back to 0
            next = 0;
            state.ResumeTiming();
        }
        session.OnTcpMessage(updates[next++]);
    }
    // Compared with the iteration count, this shows whether each update reached the subscriber.
    state.counters["raised"] = static_cast<double>(raised);
}
BENCHMARK(BM_SessionMemberUpdated);

// Adds user and system time over all threads of the process, so work on a connection's own threads
// counts too. 1 s and 250000 µs give 1.25.
double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Each iteration sleeps `idle` and reports the process's CPU over that wall time.
void MeasureIdleCpu(benchmark::State& state, std::chrono::seconds idle) {
    for (auto _ : state) {
        const double cpu_before = CpuSeconds();
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(idle);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_one_core"] = 100.0 * (CpuSeconds() - cpu_before) / wall;
    }
}

int LoopbackSocket(int type) {
    const int fd = platform::testing::BoundLoopbackSocket(type);
    // Only stream sockets listen; a datagram socket can receive once it is bound.
    if (type == SOCK_STREAM)
        ::listen(fd, 1);
    return fd;
}

// CPU of the whole process while one connection idles; the process does nothing else meanwhile.
// Arg 0: TCP connection alone; arg 1: UDP channel alone (acknowledged by nobody, so it also sends
// a hello every 500 ms).
void BM_IdleConnectionCpu(benchmark::State& state) {
    const bool udp = state.range(0) == 1;
    const int server = LoopbackSocket(udp ? SOCK_DGRAM : SOCK_STREAM);
    const auto ignore = [](const Bytes&) { return 0; };
    std::unique_ptr<TcpConnnection> tcp;
    std::unique_ptr<UdpConnnection> channel;
    int accepted = -1;
    if (udp) {
        channel = std::make_unique<UdpConnnection>("127.0.0.1", PortOf(server), "token", ignore);
        channel->Start();
    } else {
        tcp = std::make_unique<TcpConnnection>("127.0.0.1", PortOf(server), ignore);
        tcp->Start();
        accepted = ::accept(server, nullptr, nullptr);
    }
    MeasureIdleCpu(state, std::chrono::seconds(3));
    if (tcp)
        tcp->Stop();
    if (channel)
        channel->Stop();
    if (accepted >= 0)
        ::close(accepted);
    ::close(server);
}
BENCHMARK(BM_IdleConnectionCpu)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The reference comm server as its own process on a free loopback port, so that its work is not
// counted; port stays 0 when it did not start.
class CommServerProcess {
public:
    CommServerProcess() {
        using namespace std::chrono_literals;
        char dir[] = "/tmp/cadro-comm-bench-XXXXXX";
        if (!::mkdtemp(dir))
            return;
        log = std::string(dir) + "/server.log";
        const std::string command = "exec " + std::string(CADRO_SERVER_EXE) +
                                    " comm --port 0 --bind 127.0.0.1 --data " + dir + " 2>" + log;
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
        const std::regex listening("listening on TCP 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::this_thread::sleep_for(50ms);
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            const std::string all = text.str();
            std::smatch match;
            if (std::regex_search(all, match, listening))
                port = std::stoi(match[1]);
        }
    }
    ~CommServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    CommServerProcess(const CommServerProcess&) = delete;
    CommServerProcess& operator=(const CommServerProcess&) = delete;

    int port = 0;

private:
    pid_t pid = 0;
    std::string log;
};

// What a connected app's comm client costs while nobody talks: a session in a group, its UDP
// channel acknowledged (a keep-alive hello every 15 s), against the server in another process.
// The target is at most 0.1 % of one core.
void BM_IdleConnectedClientCpu(benchmark::State& state) {
    const CommServerProcess server;
    if (server.port == 0) {
        state.SkipWithError("the comm server did not start");
        return;
    }
    Session session("127.0.0.1", server.port, [](const Bytes&) { return 0; });
    if (session.Connect() != 0) {
        state.SkipWithError("no connection to the comm server");
        return;
    }
    session.GetTransport().CreateUdpChannel();
    session.UpdateUser("u-bench", "Bench", "cadro");
    session.JoinGroup("idle-bench");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(session.GetTransport().IsUdpReady() && session.Group() == "idle-bench") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!session.GetTransport().IsUdpReady() || session.Group() != "idle-bench") {
        state.SkipWithError("the session did not get ready");
        return;
    }
    MeasureIdleCpu(state, std::chrono::seconds(10));
    session.Close();
}
BENCHMARK(BM_IdleConnectedClientCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

/*
 * Times one host frame in which no routine is due, moving a fake clock by 1/60 s before each frame
 * instead of sleeping.
 */
#include <benchmark/benchmark.h>

#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/testing/CapturingLog.h"
#include "platform/testing/FakeClock.h"

namespace {

class Idle final : public platform::Component {
public:
    platform::Routine Sleeper(double seconds) { co_await platform::WaitRealtime(seconds); }
};

// A frame of a host with 20 idle components and 200 routines waiting on the clock.
void BM_HostFrameIdle(benchmark::State& state) {
    platform::testing::DiscardingLog log;
    platform::ScopedServices services({&log});
    platform::testing::FakeClock clock;
    platform::Host host(clock);
    auto& object = host.CreateObject("bench");
    std::vector<Idle*> components;
    for (int i = 0; i < 20; ++i) components.push_back(&object.AddComponent<Idle>());
    // Ten routines per component, each waiting at least 1e9 s; at 1/60 s per pass none comes due
    // during the loop.
    for (int i = 0; i < 200; ++i) components[i % 20]->StartRoutine(components[i % 20]->Sleeper(1e9 + i));
    // One frame runs before the loop, so first-frame work is not timed.
    host.Frame();
    for (auto _ : state) {
        clock.Advance(1.0 / 60);
        host.Frame();
    }
    state.counters["routines"] = static_cast<double>(host.RoutineCount());
}
BENCHMARK(BM_HostFrameIdle)->Unit(benchmark::kMicrosecond);

}  // namespace

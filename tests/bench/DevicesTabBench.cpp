#include <benchmark/benchmark.h>

#include <string>

#include "bench/AllocationCounter.h"
#include "platform/ui/Element.h"
#include "sensors/BleSensors.h"
#include "ui/DevicesTab.h"
#include "ui/MainScreen.h"
#include "ui/UiTestSupport.h"

namespace {

using cadro::testing::Shell;

// The devices tab's frame with nothing changing: 20 trainers and 20 heart-rate monitors listed,
// one of each paired, connected and reading, with ids as long as a phone's addresses. Argument 0:
// both sections open (every row shown); 1: both closed (the titles carry the paired sensors).
// The clock stands still, so the readings stay fresh and the order stays as it is.
void BM_DevicesTabTickIdle(benchmark::State& state) {
    setenv("CADRO_RESOURCES_DIR", CADRO_BENCH_RESOURCES, 1);
    cadro::testing::EnsureApplication();
    Shell shell(true);
    shell.ui->ShowMain();
    constexpr int DevicesTabIndex = 1;
    shell.ui->Main().SelectTab(DevicesTabIndex);
    shell.Step();
    for (int i = 0; i < 20; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "C4:7D:4F:00:00:%02d", i);
        shell.ble.Queue({"scan", id, std::to_string(-40 - i), "F", std::string("Trainer ") + std::to_string(i)});
        std::snprintf(id, sizeof id, "E8:1A:2B:00:00:%02d", i);
        shell.ble.Queue({"scan", id, std::to_string(-45 - i), "H", "Heart rate strap " + std::to_string(i)});
    }
    shell.Step();
    cadro::BleSensors& sensors = *shell.App().Sensors();
    sensors.Pair(cadro::SensorKind::Trainer, *sensors.Device("C4:7D:4F:00:00:03"));
    sensors.Pair(cadro::SensorKind::HeartRate, *sensors.Device("E8:1A:2B:00:00:05"));
    shell.ble.Queue({"conn", "C4:7D:4F:00:00:03", "connected"});
    shell.ble.Queue({"conn", "E8:1A:2B:00:00:05", "connected"});
    shell.ble.Queue({"data", "C4:7D:4F:00:00:03", "2ad2", "4500aa00b400"});  // 180 W, 85 rpm
    shell.ble.Queue({"data", "E8:1A:2B:00:00:05", "2a37", "0048"});          // 72 bpm
    shell.Step(1.1);  // past the reorder that pairing asks for
    auto& tab = static_cast<cadro::DevicesTab&>(shell.ui->Main().Tab(DevicesTabIndex));
    const bool closed = state.range(0) == 1;
    tab.Find<platform::ui::FoldoutElement>("trainer-fold").SetOpen(!closed);
    tab.Find<platform::ui::FoldoutElement>("heart-fold").SetOpen(!closed);
    for (int i = 0; i < 3; ++i) tab.Tick(0);
    if (tab.Trainers().ShownOrder().size() != 20 || tab.Hearts().ShownOrder().size() != 20)
        state.SkipWithError("the lists do not hold 20 sensors each");

    const std::uint64_t before = cadro::bench::Allocations();
    for (auto _ : state) tab.Tick(0);
    state.counters["allocs_per_tick"] =
        static_cast<double>(cadro::bench::Allocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DevicesTabTickIdle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "sensors/SensorMeasurements.h"

namespace {

// 16-bit heart rate with energy expended and two RR intervals, the longest common packet.
void BM_SensorsHeartRate(benchmark::State& state) {
    std::array<std::uint8_t, 8> packet{0x19, 0x2C, 0x01, 0x10, 0x00, 0x00, 0x04, 0x10};
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        benchmark::DoNotOptimize(cadro::SensorMeasurements::HeartRate(packet));
    }
}
BENCHMARK(BM_SensorsHeartRate);

// Speed, average speed, cadence, average cadence, distance, resistance and power: every skip taken.
void BM_SensorsIndoorBikeData(benchmark::State& state) {
    std::array<std::uint8_t, 17> packet{0x7E, 0x00, 0xE8, 0x03, 0x11, 0x11, 0xA0, 0x00, 0x22,
                                        0x22, 0x33, 0x33, 0x33, 0x44, 0x44, 0xC8, 0x00};
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        benchmark::DoNotOptimize(cadro::SensorMeasurements::IndoorBikeData(packet));
    }
}
BENCHMARK(BM_SensorsIndoorBikeData);

// Wheel and crank data; two alternating packets so that every read derives a cadence.
void BM_SensorsCyclingPower(benchmark::State& state) {
    std::array<std::uint8_t, 14> a{0x30, 0x00, 0xC8, 0x00, 1, 2, 3, 4, 5, 6, 0x0A, 0x00, 0x00, 0x08};
    std::array<std::uint8_t, 14> b{0x30, 0x00, 0xC8, 0x00, 1, 2, 3, 4, 5, 6, 0x0B, 0x00, 0x00, 0x0C};
    cadro::CyclingPower parser;
    bool odd = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(parser.Read(odd ? b : a));
        odd = !odd;
    }
}
BENCHMARK(BM_SensorsCyclingPower);

}  // namespace

// The three Bluetooth LE measurement decoders on arbitrary packets: no read past a packet's end,
// readings within what their fields can carry, and a power meter's cadence from any sequence.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sensors/SensorMeasurements.h"

using cadro::Bike;
using cadro::CyclingPower;
using cadro::SensorMeasurements;

namespace {

void Check(const Bike& b) {
  if (b.Power < -32768 || b.Power > 32767) std::abort();
  if (!std::isfinite(b.Cadence) || !(b.Cadence == -1.0f || b.Cadence >= 0.0f)) std::abort();
  if (!std::isfinite(b.Speed) || !(b.Speed == -1.0f || (b.Speed >= 0.0f && b.Speed <= 655.35f))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CyclingPower power;
  while (in.remaining_bytes() > 0) {
    // Each packet in a heap block of its own size, so a read past its end is caught.
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 24);
    const std::vector<uint8_t> packet = in.ConsumeBytes<uint8_t>(n);
    const int bpm = SensorMeasurements::HeartRate(packet);
    if (bpm < -1 || bpm > 65535) std::abort();
    const Bike bike = SensorMeasurements::IndoorBikeData(packet);
    Check(bike);
    if (bike.Cadence > 32767.5f) std::abort();
    const Bike crank = power.Read(packet);
    Check(crank);
    if (crank.Speed != -1.0f) std::abort();
  }
  return 0;
}

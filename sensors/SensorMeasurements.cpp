/*
 * Decodes raw Bluetooth LE characteristic payloads into heart rate, power, cadence and speed. The
 * flags at the start of a packet say which optional fields follow, so the decoders walk an offset
 * past the fields they do not want and check Has before each optional read. Only CyclingPower
 * keeps state between packets, because its cadence is a difference of two counters.
 */
#include "sensors/SensorMeasurements.h"

#include <cassert>

namespace cadro {

namespace {

// Indoor Bike Data flags (the Fitness Machine Service's field order).
constexpr std::uint16_t BikeMoreData = 1u << 0;  // set: no Instantaneous Speed
// Average speed, average cadence, distance and resistance are never returned; their bits matter
// because each such field shifts the ones behind it.
constexpr std::uint16_t BikeAverageSpeed = 1u << 1;
constexpr std::uint16_t BikeCadence = 1u << 2;
constexpr std::uint16_t BikeAverageCadence = 1u << 3;
constexpr std::uint16_t BikeTotalDistance = 1u << 4;
constexpr std::uint16_t BikeResistance = 1u << 5;
constexpr std::uint16_t BikePower = 1u << 6;

// Cycling Power Measurement flags.
constexpr std::uint16_t PowerPedalBalance = 1u << 0;
constexpr std::uint16_t PowerAccumulatedTorque = 1u << 2;
constexpr std::uint16_t PowerWheelData = 1u << 4;
constexpr std::uint16_t PowerCrankData = 1u << 5;

constexpr std::uint16_t HeartRate16Bit = 1u << 0;

}  // namespace

std::uint16_t SensorMeasurements::U16(std::span<const std::uint8_t> v, std::size_t at) {
    assert(Has(v, at, 2));
    // The low byte comes first: D2 04 gives 0x04D2, which is 1234.
    return static_cast<std::uint16_t>(v[at] | (v[at + 1] << 8));
}

std::int16_t SensorMeasurements::S16(std::span<const std::uint8_t> v, std::size_t at) {
    return static_cast<std::int16_t>(U16(v, at));
}

bool SensorMeasurements::Has(std::span<const std::uint8_t> v, std::size_t at, std::size_t length) {
    // Written so that a huge `at` or `length` cannot wrap around.
    return at <= v.size() && length <= v.size() - at;
}

int SensorMeasurements::HeartRate(std::span<const std::uint8_t> v) {
    if (v.size() < 2) return -1;
    if ((v[0] & HeartRate16Bit) == 0) return v[1];
    // A two-byte packet that announces a 16-bit rate lacks the high byte.
    if (!Has(v, 1, 2)) return -1;
    return U16(v, 1);
}

Bike SensorMeasurements::IndoorBikeData(std::span<const std::uint8_t> v) {
    Bike bike;
    if (v.size() < 2) return bike;
    const std::uint16_t flags = U16(v, 0);
    std::size_t at = 2;
    if ((flags & BikeMoreData) == 0 && Has(v, 2, 2)) {
        bike.Speed = static_cast<float>(U16(v, 2)) / 100.0f;  // sent in 0.01 km/h
        at = 4;
    }
    // Skips need no length check: an offset past the end makes the next Has fail.
    if (flags & BikeAverageSpeed) at += 2;
    if ((flags & BikeCadence) && Has(v, at, 2)) {
        bike.Cadence = static_cast<float>(U16(v, at)) * 0.5f;  // sent in 0.5 rpm
        at += 2;
    }
    if (flags & BikePower) {
        if (flags & BikeAverageCadence) at += 2;
        if (flags & BikeTotalDistance) at += 3;
        if (flags & BikeResistance) at += 2;
        if (Has(v, at, 2)) bike.Power = S16(v, at);
    }
    return bike;
}

Bike CyclingPower::Read(std::span<const std::uint8_t> v) {
    Bike bike;
    if (v.size() < 4) return bike;
    const std::uint16_t flags = SensorMeasurements::U16(v, 0);
    bike.Power = SensorMeasurements::S16(v, 2);
    // Returning before the memory is updated lets the next crank packet measure from the last one
    // that had crank data.
    if ((flags & PowerCrankData) == 0) return bike;

    std::size_t at = 4;
    if (flags & PowerPedalBalance) at += 1;
    if (flags & PowerAccumulatedTorque) at += 2;
    if (flags & PowerWheelData) at += 6;  // cumulative wheel revolutions (4) + last wheel event time (2)
    if (!SensorMeasurements::Has(v, at, 4)) return bike;

    const std::int32_t revs = SensorMeasurements::U16(v, at);
    const std::int32_t eventTime = SensorMeasurements::U16(v, at + 2);
    if (lastRevs != -1) {
        // Both counters wrap at 65536; masking the difference makes a wrap count correctly.
        const std::int32_t dt = (eventTime - lastTime) & 0xFFFF;
        // An unchanged event time means no new crank event, so cadence stays -1 and nothing is
        // divided by zero. One turn in 1024 ticks is 60 rpm; times 65000 and then 488 also differ
        // by 1024.
        if (dt != 0) {
            const std::int32_t turns = (revs - lastRevs) & 0xFFFF;
            bike.Cadence = static_cast<float>(turns) * 60.0f * 1024.0f / static_cast<float>(dt);
        }
    }
    lastRevs = revs;
    lastTime = eventTime;
    return bike;
}

}  // namespace cadro

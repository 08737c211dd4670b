#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cadro {

// A trainer's readings from one packet; each is -1 when the packet does not carry it.
struct Bike {
    std::int32_t Power = -1;  // watts, signed as sent
    float Cadence = -1.0f;    // crank revolutions per minute
    float Speed = -1.0f;      // km/h
};

// Decoders for the Bluetooth LE Heart Rate Measurement (0x2A37) and the Fitness Machine's
// Indoor Bike Data (0x2AD2). Little-endian throughout. Short packets never fail: a reading whose
// bytes are missing is -1. Stateless; the Cycling Power Measurement needs memory, see CyclingPower.
class SensorMeasurements {
public:
    SensorMeasurements() = delete;

    // The caller guarantees that bytes `at` and `at + 1` exist.
    static std::uint16_t U16(std::span<const std::uint8_t> v, std::size_t at);
    static std::int16_t S16(std::span<const std::uint8_t> v, std::size_t at);

    static bool Has(std::span<const std::uint8_t> v, std::size_t at, std::size_t length);

    // Beats per minute, or -1.
    static int HeartRate(std::span<const std::uint8_t> v);

    static Bike IndoorBikeData(std::span<const std::uint8_t> v);
};

// Cycling Power Measurement (0x2A63). Cadence comes from the difference of the cumulative crank
// counts of two packets, so one parser must see every packet of the trainer in order. Main thread
// only, like its owner, the sensor manager.
class CyclingPower {
public:
    // `Speed` is always -1: the wheel data of this characteristic is not used.
    Bike Read(std::span<const std::uint8_t> v);

private:
    std::int32_t lastRevs = -1;  // cumulative crank revolutions of the last crank packet; -1: none yet
    std::int32_t lastTime = 0;   // its last crank event time, 1/1024 s, as sent
};

}  // namespace cadro

/*
 * Feeds hand-written packets to the parsers for heart rate, indoor bike data and cycling power,
 * and compares the values with ones worked out by hand. Numbers in the packets are little-endian,
 * and -1 in a result means that the packet does not give the value. Heart rate and indoor bike
 * data are parsed from one packet alone, while CyclingPower remembers the last crank sample, so
 * its packets have to pass through one parser in order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sensors/SensorMeasurements.h"

namespace {

using cadro::Bike;
using cadro::CyclingPower;
using cadro::SensorMeasurements;
using Bytes = std::vector<std::uint8_t>;

// Power is compared exactly and the floats within rounding; -1 takes part like any value, so a
// reading that should be missing fails if it appears.
void ExpectBike(const Bike& got, std::int32_t power, float cadence, float speed) {
    EXPECT_EQ(got.Power, power);
    EXPECT_FLOAT_EQ(got.Cadence, cadence);
    EXPECT_FLOAT_EQ(got.Speed, speed);
}

TEST(SensorsBytes, ReadsLittleEndianAndChecksLengthWithoutWrapping) {
    // The first pair reads as 0x1234 with the low byte first. The second is 65535 unsigned and -1
    // signed, from the same bytes.
    const Bytes v{0x34, 0x12, 0xFF, 0xFF};
    EXPECT_EQ(SensorMeasurements::U16(v, 0), 0x1234);
    EXPECT_EQ(SensorMeasurements::U16(v, 2), 0xFFFF);
    EXPECT_EQ(SensorMeasurements::S16(v, 2), -1);
    EXPECT_TRUE(SensorMeasurements::Has(v, 2, 2));
    // Zero bytes at offset 4, the very end, still fit into a packet of four; offset 5 lies outside
    // even for zero bytes.
    EXPECT_TRUE(SensorMeasurements::Has(v, 4, 0));
    EXPECT_FALSE(SensorMeasurements::Has(v, 3, 2));
    EXPECT_FALSE(SensorMeasurements::Has(v, 5, 0));
    EXPECT_FALSE(SensorMeasurements::Has(v, 2, SIZE_MAX));  // at + length would wrap to 1
}

TEST(SensorsHeartRate, ParsesBothFormatsAndShortPackets) {
    struct Case {
        std::string name;
        Bytes bytes;
        int bpm;
    };
    // Bit 0 of the first byte selects the 16-bit format: 2C 01 is 0x012C, or 300. If its second
    // value byte is missing the result is -1, with no fallback to the 8-bit reading. Zero is
    // returned as it is, leaving the caller to judge it.
    const std::vector<Case> cases{
        {"8-bit", {0x00, 0x48}, 72},
        {"8-bit is unsigned", {0x00, 0xFF}, 255},
        {"8-bit zero passed on", {0x00, 0x00}, 0},
        {"8-bit ignores RR intervals after it", {0x10, 0x48, 0x00, 0x04}, 72},
        {"16-bit", {0x01, 0x2C, 0x01}, 300},
        {"16-bit is unsigned", {0x01, 0xFF, 0xFF}, 65535},
        {"16-bit ignores energy and RR after it", {0x19, 0x2C, 0x01, 0x10, 0x00, 0x00, 0x04}, 300},
        {"16-bit with one value byte", {0x01, 0x48}, -1},
        {"single byte", {0x00}, -1},
        {"empty", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SensorMeasurements::HeartRate(c.bytes), c.bpm);
    }
}

TEST(SensorsIndoorBikeData, ReadsSpeedCadenceAndPowerPastTheFlaggedFields) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::int32_t power;
        float cadence;
        float speed;
    };
    // Two flag bytes come first. Bit 0 works in reverse: when set, the speed is absent. Speed is
    // in hundredths, so E8 03 is 1000 or 10.0, and cadence in halves, so A0 is 160 or 80. In the
    // 0x7E case the power starts at byte 15: flags, speed, average speed, cadence and average
    // cadence take two bytes each, distance three and resistance two. A packet that ends early
    // keeps the values read before the gap.
    const std::vector<Case> cases{
        {"speed, cadence, power", {0x44, 0x00, 0xE8, 0x03, 0xA0, 0x00, 0xC8, 0x00}, 200, 80.0f, 10.0f},
        {"more data: no speed, cadence at byte 2", {0x05, 0x00, 0xA0, 0x00}, -1, 80.0f, -1.0f},
        {"more data: power at byte 2", {0x41, 0x00, 0xC8, 0x00}, 200, -1.0f, -1.0f},
        {"ends after the cadence", {0x44, 0x00, 0xE8, 0x03, 0xA0, 0x00}, -1, 80.0f, 10.0f},
        {"cadence flagged but missing", {0x44, 0x00, 0xE8, 0x03, 0xA0}, -1, -1.0f, 10.0f},
        {"average speed skipped",
         {0x46, 0x00, 0xE8, 0x03, 0x11, 0x11, 0xA0, 0x00, 0xC8, 0x00}, 200, 80.0f, 10.0f},
        {"average cadence, distance, resistance skipped before power",
         {0x7E, 0x00, 0xE8, 0x03, 0x11, 0x11, 0xA1, 0x00, 0x22, 0x22, 0x33, 0x33, 0x33, 0x44, 0x44,
          0xC8, 0x00},
         200, 80.5f, 10.0f},
        {"distance alone is three bytes", {0x50, 0x00, 0xE8, 0x03, 0x33, 0x33, 0x33, 0xC8, 0x00},
         200, -1.0f, 10.0f},
        {"power without cadence", {0x40, 0x00, 0xE8, 0x03, 0xC8, 0x00}, 200, -1.0f, 10.0f},
        {"negative power passed on", {0x41, 0x00, 0x38, 0xFF}, -200, -1.0f, -1.0f},
        {"fields after power ignored", {0x40, 0x01, 0xE8, 0x03, 0xC8, 0x00, 0x99}, 200, -1.0f, 10.0f},
        {"speed is unsigned", {0x00, 0x00, 0xFF, 0xFF}, -1, -1.0f, 655.35f},
        {"flags only", {0x44, 0x00}, -1, -1.0f, -1.0f},
        {"three bytes: no speed", {0x00, 0x00, 0xE8}, -1, -1.0f, -1.0f},
        {"one byte", {0x44}, -1, -1.0f, -1.0f},
        {"empty", {}, -1, -1.0f, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectBike(SensorMeasurements::IndoorBikeData(c.bytes), c.power, c.cadence, c.speed);
    }
}

// Cycling power: flags with the crank bit, power, then `extra` skipped bytes, then the crank data.
Bytes PowerPacket(std::uint16_t flags, std::int16_t watts, std::uint16_t revs, std::uint16_t time,
                  int extra = 0) {
    // Converted to unsigned first, so that a negative power is split into its two's complement
    // bytes: -200 is 0xFF38 and is stored as 38 FF.
    const auto w = static_cast<std::uint16_t>(watts);
    const auto crank = static_cast<std::size_t>(4 + extra);
    // The skipped bytes keep the 0xEE filling, so a parser that miscounts the optional fields
    // reads wrong crank numbers instead of harmless zeros.
    Bytes v(crank + 4, 0xEE);
    v[0] = static_cast<std::uint8_t>(flags);
    v[1] = static_cast<std::uint8_t>(flags >> 8);
    v[2] = static_cast<std::uint8_t>(w);
    v[3] = static_cast<std::uint8_t>(w >> 8);
    v[crank] = static_cast<std::uint8_t>(revs);
    v[crank + 1] = static_cast<std::uint8_t>(revs >> 8);
    v[crank + 2] = static_cast<std::uint8_t>(time);
    v[crank + 3] = static_cast<std::uint8_t>(time >> 8);
    return v;
}

// Flag 0x20 alone puts the crank data right after the power, at byte 4.
Bytes Crank(std::uint16_t revs, std::uint16_t time) { return PowerPacket(0x20, 200, revs, time); }

TEST(SensorsCyclingPower, DerivesCadenceAcrossPackets) {
    struct Step {
        Bytes bytes;
        std::int32_t power;
        float cadence;
    };
    // The steps of a case share one parser, and each step's expected cadence depends on the
    // packets before it.
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const Bytes shortPacket{0x20, 0x00, 0xC8};
    const Bytes noCrank{0x00, 0x00, 0x64, 0x00};
    // The power is complete and still counts. Had the cut sample with its 99 turns been stored,
    // the next packet with 11 could not give 60.
    Bytes truncatedCrank = Crank(99, 9999);
    truncatedCrank.pop_back();
    // Cadence is turns times 60 over elapsed seconds, with time in 1/1024 s: one turn in 1024
    // units is 60. Differences wrap at 16 bits: from 65535 to 2 is 3 turns, from 64512 to 512 is
    // 1536 units or 1.5 s, hence 120. An unchanged event time would mean dividing by zero and
    // gives -1. Flags 0x35 put balance, torque and wheel data, 1 + 2 + 6 = 9 bytes, before the
    // crank data.
    const std::vector<Case> cases{
        {"first crank packet has no cadence, the second has",
         {{Crank(10, 2048), 200, -1.0f}, {Crank(11, 3072), 200, 60.0f}}},
        {"both counters wrapping",
         {{Crank(65535, 63 * 1024), 200, -1.0f}, {Crank(2, 512), 200, 120.0f}}},
        {"repeated event time has no cadence, then the next one counts from it",
         {{Crank(10, 2048), 200, -1.0f}, {Crank(10, 2048), 200, -1.0f}, {Crank(12, 3072), 200, 120.0f}}},
        {"same revolutions at a new event time is zero",
         {{Crank(10, 2048), 200, -1.0f}, {Crank(10, 3072), 200, 0.0f}}},
        {"a 3-byte packet keeps the stored sample",
         {{Crank(10, 2048), 200, -1.0f}, {shortPacket, -1, -1.0f}, {Crank(11, 3072), 200, 60.0f}}},
        {"a packet without crank data keeps the stored sample",
         {{Crank(10, 2048), 200, -1.0f}, {noCrank, 100, -1.0f}, {Crank(11, 3072), 200, 60.0f}}},
        {"truncated crank data keeps the stored sample",
         {{Crank(10, 2048), 200, -1.0f}, {truncatedCrank, 200, -1.0f}, {Crank(11, 3072), 200, 60.0f}}},
        {"pedal balance is one byte",
         {{PowerPacket(0x21, 150, 10, 2048, 1), 150, -1.0f}, {PowerPacket(0x21, 150, 11, 3072, 1), 150, 60.0f}}},
        {"accumulated torque is two bytes",
         {{PowerPacket(0x24, 150, 10, 2048, 2), 150, -1.0f}, {PowerPacket(0x24, 150, 11, 3072, 2), 150, 60.0f}}},
        {"wheel data is six bytes",
         {{PowerPacket(0x30, 150, 10, 2048, 6), 150, -1.0f}, {PowerPacket(0x30, 150, 11, 3072, 6), 150, 60.0f}}},
        {"balance, torque and wheel data add up",
         {{PowerPacket(0x35, 150, 10, 2048, 9), 150, -1.0f}, {PowerPacket(0x35, 150, 11, 3072, 9), 150, 60.0f}}},
        {"negative power passed on", {{PowerPacket(0x20, -200, 1, 1), -200, -1.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so the first crank packet of a case has no earlier sample to compare
        // with.
        CyclingPower parser;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            // The speed stays -1 throughout, also for the packets that carry wheel data.
            ExpectBike(parser.Read(c.steps[i].bytes), c.steps[i].power, c.steps[i].cadence, -1.0f);
        }
    }
}

}  // namespace

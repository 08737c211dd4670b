#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cadro::fit {

// A ride file in the FIT activity format, written as the ride goes: Start() once, then records
// and timer events appended, then Finish() from the file's own bytes, which is also how a file
// left unfinished by a crash is completed. Platform-free; no state beyond the bytes.

// FIT times count seconds from 1989-12-31 00:00:00 UTC.
constexpr std::int64_t EpochOffset = 631065600;
constexpr std::size_t HeaderSize = 14;

// CRC-16 as the format defines it (polynomial 0xA001, reflected), continued from `crc`.
std::uint16_t Crc(std::string_view bytes, std::uint16_t crc = 0);

// One second of a ride. Absent readings are -1.
struct Record {
    std::uint32_t elapsed = 0;  // seconds since the ride's start
    int power = 0;              // watts
    int cadence = -1;           // rpm
    int heartRate = -1;         // bpm
    std::uint32_t speedMms = 0;     // mm/s
    std::uint32_t distanceCm = 0;   // cumulative
    std::uint8_t mode = 0;          // the ride mode's number
    bool trainerSpeed = false;      // the trainer's reading, else the speed from power
};

// The ride's figures, the same whether summed live or read back from a file.
struct Totals {
    std::uint32_t elapsed = 0;  // seconds, one per record
    std::uint32_t moving = 0;   // seconds the timer ran
    std::uint32_t distanceCm = 0;
    std::uint64_t work = 0;     // joules
    std::uint64_t movingPowerSum = 0;
    int maxPower = 0;
    std::uint64_t heartRateSum = 0;
    std::uint32_t heartRateCount = 0;
    int maxHeartRate = -1;
    std::uint64_t cadenceSum = 0;
    std::uint32_t cadenceCount = 0;
    int maxCadence = -1;
    std::uint32_t maxSpeedMms = 0;
    bool anyTrainerSpeed = false;
    bool anyVirtualSpeed = false;

    void Add(const Record& record, bool moving);
    int AvgPower() const;      // over moving time
    int AvgHeartRate() const;  // -1 when none was heard
    int AvgCadence() const;    // over moving time with a reading; -1 when none
    std::uint32_t AvgSpeedMms() const;
    double Kilojoules() const { return static_cast<double>(work) / 1000.0; }
    // "trainer", "virtual", "trainer and virtual" or "none".
    std::string SpeedSource() const;
};

struct RideInfo {
    std::int64_t startUnix = 0;  // seconds since 1970, UTC
    std::string trailId;
    std::string trailName;
};

// The file's header, identity and the timer's start event; the file's data size stays 0 until
// Finish.
std::string Start(const RideInfo& info);
void AppendRecord(std::string& out, std::int64_t startUnix, const Record& record);
// The timer stops (held) or runs again at `elapsed`.
void AppendTimer(std::string& out, std::int64_t startUnix, std::uint32_t elapsed, bool running);

// What a file holds, read by the same layout Start and Finish write.
struct Parsed {
    RideInfo info;
    Totals totals;
    std::vector<Record> records;
    std::vector<bool> moving;  // per record: the timer ran
    bool running = false;      // the timer's state after the last message
    bool finished = false;     // a session message was read
    std::size_t validEnd = 0;  // the end of the last whole message
};

// nullopt when the bytes do not begin with a ride file. A torn message at the end is left out.
std::optional<Parsed> Parse(std::string_view bytes);

// The whole finished file from a ride file's bytes (finished or not): whole messages kept, a stop
// event if the timer still ran, one lap, the session, the activity, the header's size and both
// checksums. nullopt when the bytes are not a ride file.
std::optional<std::string> Finish(std::string_view bytes, Parsed* parsed = nullptr);

}  // namespace cadro::fit

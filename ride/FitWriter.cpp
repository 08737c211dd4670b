/*
 * Builds a cycling ride as a FIT activity file in a string and reads such files back. Start writes
 * the header, the layouts and the opening timer event; AppendRecord and AppendTimer then add bare
 * data messages that rely on those layouts. Parse walks the messages, keeps the layouts it meets
 * by local number, and sums up the records while tracking whether the timer runs. Finish depends
 * on that walk: it cuts the file after its last whole message, appends lap, session and activity
 * from the sums, then renews the header and adds the checksum. A ride that was broken off can
 * therefore be completed from its bytes alone.
 */
#include "ride/FitWriter.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace cadro::fit {

namespace {

// Base types.
constexpr std::uint8_t Enum = 0x00;
// Bit 0x80 marks the base types wider than one byte, whose byte order matters.
constexpr std::uint8_t U8 = 0x02;
constexpr std::uint8_t U16 = 0x84;
constexpr std::uint8_t U32 = 0x86;
// Like U32, but zero is the value that means "missing", not all ones.
constexpr std::uint8_t U32z = 0x8C;
constexpr std::uint8_t String = 0x07;
constexpr std::uint8_t Byte = 0x0D;

// Global message numbers.
constexpr std::uint16_t FileIdMesg = 0;
constexpr std::uint16_t SessionMesg = 18;
constexpr std::uint16_t LapMesg = 19;
constexpr std::uint16_t RecordMesg = 20;
constexpr std::uint16_t EventMesg = 21;
constexpr std::uint16_t ActivityMesg = 34;
constexpr std::uint16_t FieldDescriptionMesg = 206;
constexpr std::uint16_t DeveloperDataIdMesg = 207;

// Local message numbers: one layout each.
enum Local : std::uint8_t {
    // A local number must stay within 0 to 15: it shares its byte with the header flags, and
    // Reader keeps 16 layouts.
    LocalFileId = 0,
    LocalDeveloper = 1,
    LocalFieldDescription = 2,
    LocalEvent = 3,
    LocalRecord = 4,
    LocalStartEvent = 5,
    LocalLap = 6,
    LocalSession = 7,
    LocalActivity = 8,
};

// Our developer fields (developer data index 0).
enum DevField : std::uint8_t { DevMode = 0, DevTrainerSpeed = 1, DevTrailId = 2, DevTrailName = 3, DevSpeedSource = 4 };

constexpr std::uint8_t EventTimer = 0;
constexpr std::uint8_t EventSession = 8;
constexpr std::uint8_t EventLap = 9;
constexpr std::uint8_t EventActivity = 26;
constexpr std::uint8_t TypeStart = 0;
constexpr std::uint8_t TypeStop = 1;
constexpr std::uint8_t TypeStopAll = 4;
constexpr std::uint16_t ManufacturerDevelopment = 255;
constexpr std::uint8_t SportCycling = 2;
constexpr std::uint8_t SubSportIndoorCycling = 6;
constexpr std::uint8_t SubSportVirtualActivity = 58;
constexpr std::size_t MaxText = 63;  // bytes of a trail's id or name kept in the file

// One field of a layout; `size` is in bytes, and Define writes the three members in this order.
struct Field {
    std::uint8_t num;
    std::uint8_t size;
    std::uint8_t type;
};

// A developer field of a layout. It has no base type here: that is given once, by DescribeField.
struct DevDef {
    std::uint8_t num;
    std::uint8_t size;
};

// Appends to a string it does not own, which must outlive it. It has no other state, so a new Out
// on the same string carries on where the last one stopped.
class Out {
public:
    explicit Out(std::string& bytes) : bytes(bytes) {}

    // Writes the layout for `local`. Data messages must then bring the same fields in the same
    // order and sizes, the developer fields last; nothing checks this, and a mismatch shifts all
    // that follows.
    void Define(std::uint8_t local, std::uint16_t global, std::initializer_list<Field> fields,
                std::initializer_list<DevDef> dev = {}) {
        // 0x40 marks a definition and 0x20 says developer fields follow: LocalRecord (4) with
        // developer fields gives 0x64, LocalEvent (3) without gives 0x43.
        Byte8(static_cast<std::uint8_t>(0x40 | (dev.size() ? 0x20 : 0) | local));
        Byte8(0);  // reserved
        Byte8(0);  // little-endian
        Le16(global);
        Byte8(static_cast<std::uint8_t>(fields.size()));
        for (const Field& f : fields) {
            Byte8(f.num);
            Byte8(f.size);
            Byte8(f.type);
        }
        // Without the 0x20 flag a reader expects no developer count, and would take a zero written
        // here for the next message.
        if (dev.size() == 0) return;
        Byte8(static_cast<std::uint8_t>(dev.size()));
        for (const DevDef& d : dev) {
            Byte8(d.num);
            Byte8(d.size);
            // The developer data index, the same 0 that Start declares.
            Byte8(0);
        }
    }
    // The head of a data message is the bare local number, with the flag bits clear; the caller
    // writes the values next.
    void Data(std::uint8_t local) { Byte8(local); }
    void Byte8(std::uint8_t value) { bytes += static_cast<char>(value); }
    void Le16(std::uint16_t value) {
        Byte8(static_cast<std::uint8_t>(value));
        Byte8(static_cast<std::uint8_t>(value >> 8));
    }
    void Le32(std::uint32_t value) {
        Le16(static_cast<std::uint16_t>(value));
        Le16(static_cast<std::uint16_t>(value >> 16));
    }
    // `size` bytes: the text, then zeros.
    void Text(std::string_view text, std::size_t size) {
        // One byte is held back so that a zero always ends the text. `size` must be at least 1, or
        // the subtraction wraps. "ride_mode" in 24 bytes is 9 characters and 15 zeros.
        const std::size_t kept = std::min(text.size(), size - 1);
        bytes.append(text.substr(0, kept));
        bytes.append(size - kept, '\0');
    }

private:
    std::string& bytes;
};

// Seconds since the FIT epoch. Reader::Take adds EpochOffset again to get back to Unix time.
std::uint32_t FitTime(std::int64_t startUnix, std::uint32_t elapsed) {
    return static_cast<std::uint32_t>(startUnix - EpochOffset + elapsed);
}

// The text cut to MaxText bytes on a character boundary.
std::string_view Clip(std::string_view text) {
    if (text.size() <= MaxText) return text;
    // text[end] is the first byte dropped. If it continues a UTF-8 character, the cut moves back
    // to that character's start: with a two-byte character at 62 and 63, `end` becomes 62 and the
    // whole character goes.
    std::size_t end = MaxText;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Counts the closing zero, so an empty text still takes one byte. The result must fit a byte:
// clipped text needs at most 64, the longest speed source 20.
std::uint8_t TextSize(std::string_view text) { return static_cast<std::uint8_t>(text.size() + 1); }

// 0xFF means "no value" in a one-byte field, so a negative reading becomes 0xFF and a real one
// stops at 254: 300 is stored as 254, not as missing.
std::uint8_t Small(int value) { return value < 0 ? 0xFF : static_cast<std::uint8_t>(std::min(value, 254)); }
// Stops at 65534 because 65535 means "no value" in two bytes.
std::uint16_t Medium(std::uint64_t value) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(value, 65534)); }

// Follows the LocalFieldDescription layout in Start; the widths 24 and 8 must match the sizes
// declared there.
void DescribeField(Out& out, std::uint8_t num, std::uint8_t type, std::string_view name, std::string_view units) {
    out.Data(LocalFieldDescription);
    out.Byte8(0);
    out.Byte8(num);
    out.Byte8(type);
    out.Text(name, 24);
    out.Text(units, 8);
}

// Needs the LocalEvent layout, so it can only follow what Start wrote. Each event takes 7 bytes
// with its head.
void AppendEvent(Out& out, std::uint32_t time, std::uint8_t type) {
    out.Data(LocalEvent);
    out.Le32(time);
    out.Byte8(EventTimer);
    out.Byte8(type);
}

// Reads the little-endian messages of a file; stops at the first one that does not fit.
class Reader {
public:
    // Keeps a view only; the bytes must stay alive until Run returns.
    explicit Reader(std::string_view bytes) : bytes(bytes) {}

    // Gives nullopt only for a header it does not recognise. A damaged or cut body still yields
    // what came before the damage.
    std::optional<Parsed> Run() {
        if (bytes.size() < HeaderSize || static_cast<std::uint8_t>(bytes[0]) < 12 ||
            bytes.substr(8, 4) != ".FIT") {
            return std::nullopt;
        }
        const std::size_t header = static_cast<std::uint8_t>(bytes[0]);
        const std::uint32_t dataSize = Get32(4);
        std::size_t end = bytes.size();
        // Start leaves a size of 0, so an unfinished ride is read to the end of the bytes, as is
        // one whose size reaches past them. In a finished file the size keeps the trailing
        // checksum from being read as messages.
        if (dataSize != 0 && header + dataSize <= bytes.size()) end = header + dataSize;
        Parsed parsed;
        at = header;
        // Moves on only after a whole message, so it is where the file can be cut and continued.
        parsed.validEnd = at;
        while (at < end && Message(parsed, end)) parsed.validEnd = at;
        return parsed;
    }

private:
    // The layout last defined for a local number. Sizes alone are enough to step through a
    // message, so base types and developer indexes are not kept.
    struct Def {
        bool known = false;
        std::uint16_t global = 0;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> fields;  // number, size
        std::vector<std::pair<std::uint8_t, std::uint8_t>> dev;
    };

    // Reads the message at `at` and moves past it. On false, `at` and `parsed` are as they were.
    bool Message(Parsed& parsed, std::size_t end) {
        const auto head = static_cast<std::uint8_t>(bytes[at]);
        if (head & 0x80) return false;  // compressed timestamps: never written
        const std::uint8_t local = head & 0x0F;
        if (head & 0x40) return Definition(local, (head & 0x20) != 0, end);
        const Def& def = defs[local];
        // Without a layout the length is unknown, so the message cannot even be skipped.
        if (!def.known) return false;
        // Starts at 1 for the head byte. A record from AppendRecord has 14 bytes of fields and 2
        // of developer fields, 17 in all.
        std::size_t size = 1;
        for (const auto& f : def.fields) size += f.second;
        for (const auto& f : def.dev) size += f.second;
        // Checked before a value is taken, so a record torn at the end of the file adds nothing to
        // the totals.
        if (at + size > end) return false;
        std::size_t p = at + 1;
        Values values;
        for (const auto& [num, fieldSize] : def.fields) {
            values.Put(num, bytes.substr(p, fieldSize));
            p += fieldSize;
        }
        Values dev;
        for (const auto& [num, fieldSize] : def.dev) {
            dev.Put(num, bytes.substr(p, fieldSize));
            p += fieldSize;
        }
        at = p;
        // Message kinds that Take ignores still count as read, and stay in the file when it is
        // finished.
        Take(parsed, def.global, values, dev);
        return true;
    }

    bool Definition(std::uint8_t local, bool hasDev, std::size_t end) {
        std::size_t p = at + 1;
        // The five fixed bytes are reserved, byte order, the global number (two bytes) and the
        // field count.
        if (p + 5 > end || bytes[p + 1] != 0) return false;  // big-endian: never written
        Def def;
        def.known = true;
        def.global = Get16(p + 2);
        const std::size_t count = static_cast<std::uint8_t>(bytes[p + 4]);
        p += 5;
        // Three bytes per field: number, size, base type.
        if (p + count * 3 > end) return false;
        for (std::size_t i = 0; i < count; ++i, p += 3) {
            def.fields.emplace_back(static_cast<std::uint8_t>(bytes[p]), static_cast<std::uint8_t>(bytes[p + 1]));
        }
        if (hasDev) {
            if (p + 1 > end) return false;
            const std::size_t devCount = static_cast<std::uint8_t>(bytes[p]);
            ++p;
            if (p + devCount * 3 > end) return false;
            for (std::size_t i = 0; i < devCount; ++i, p += 3) {
                def.dev.emplace_back(static_cast<std::uint8_t>(bytes[p]), static_cast<std::uint8_t>(bytes[p + 1]));
            }
        }
        // Stored only once the whole definition has been read; it replaces an earlier layout of
        // the same number.
        defs[local] = std::move(def);
        at = p;
        return true;
    }

    // The fields of one message by number.
    struct Values {
        // Views into the file's bytes, in file order; if a number comes twice, Raw finds the
        // first.
        std::vector<std::pair<std::uint8_t, std::string_view>> fields;
        void Put(std::uint8_t num, std::string_view value) { fields.emplace_back(num, value); }
        // Empty when the message lacks the field.
        std::string_view Raw(std::uint8_t num) const {
            for (const auto& [n, v] : fields) {
                if (n == num) return v;
            }
            return {};
        }
        // A little-endian number of one to four bytes. A missing field, a longer one, or one with
        // all bits set (FIT's "no value") gives nullopt.
        std::optional<std::uint32_t> Uint(std::uint8_t num) const {
            const std::string_view v = Raw(num);
            if (v.empty() || v.size() > 4) return std::nullopt;
            std::uint32_t value = 0;
            // Goes from the last byte to the first: 0x34 0x12 becomes 0x12, then 0x1234.
            for (std::size_t i = v.size(); i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(v[i]);
            // Four bytes need their own case, since shifting a 32-bit 1 by 32 is undefined. One
            // byte gives 0xFF, two give 0xFFFF.
            const std::uint32_t invalid = v.size() == 4 ? 0xFFFFFFFFu : (1u << (8 * v.size())) - 1;
            if (value == invalid) return std::nullopt;
            return value;
        }
        std::string Text(std::uint8_t num) const {
            const std::string_view v = Raw(num);
            // Without a zero, find returns npos and min falls back to the whole field.
            return std::string(v.substr(0, std::min(v.find('\0'), v.size())));
        }
    };

    // Applies one message to the result. Order matters: a record is measured from the start time
    // in the file id message and counted under the last timer event before it.
    void Take(Parsed& parsed, std::uint16_t global, const Values& values, const Values& dev) {
        if (global == FileIdMesg) {
            if (const auto created = values.Uint(4)) parsed.info.startUnix = *created + EpochOffset;
        } else if (global == EventMesg) {
            // Events other than the timer's change nothing, neither the running state nor the
            // trail.
            if (values.Uint(0).value_or(0xFF) != EventTimer) return;
            const auto type = values.Uint(1).value_or(0xFF);
            if (type == TypeStart) {
                parsed.running = true;
            } else if (type == TypeStop || type == TypeStopAll) {
                parsed.running = false;
            }
            // Only an event that carries these fields sets them, so the plain events of
            // AppendTimer leave the trail as it is.
            if (!dev.Raw(DevTrailId).empty()) parsed.info.trailId = dev.Text(DevTrailId);
            if (!dev.Raw(DevTrailName).empty()) parsed.info.trailName = dev.Text(DevTrailName);
        } else if (global == RecordMesg) {
            Record record;
            const std::int64_t time = values.Uint(253).value_or(0) + EpochOffset;
            // A record stamped before the start counts as second 0 instead of wrapping to a huge
            // number.
            record.elapsed = static_cast<std::uint32_t>(std::max<std::int64_t>(0, time - parsed.info.startUnix));
            record.power = static_cast<int>(values.Uint(7).value_or(0));
            // Turns the "no value" that Small wrote back into -1.
            record.cadence = values.Uint(4) ? static_cast<int>(*values.Uint(4)) : -1;
            record.heartRate = values.Uint(3) ? static_cast<int>(*values.Uint(3)) : -1;
            record.speedMms = values.Uint(6).value_or(0);
            record.distanceCm = values.Uint(5).value_or(0);
            record.mode = static_cast<std::uint8_t>(dev.Uint(DevMode).value_or(0));
            record.trainerSpeed = dev.Uint(DevTrainerSpeed).value_or(0) == 1;
            parsed.totals.Add(record, parsed.running);
            parsed.records.push_back(record);
            // Runs parallel to `records`: the same index says whether the timer ran for that
            // record.
            parsed.moving.push_back(parsed.running);
        } else if (global == SessionMesg) {
            // Tells Finish that the summary is already there, so it is not added twice.
            parsed.finished = true;
        }
    }

    // Does no bounds check; callers make sure the bytes exist first.
    std::uint16_t Get16(std::size_t p) const {
        return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[p]) |
                                          (static_cast<std::uint8_t>(bytes[p + 1]) << 8));
    }
    std::uint32_t Get32(std::size_t p) const {
        return static_cast<std::uint32_t>(Get16(p)) | (static_cast<std::uint32_t>(Get16(p + 2)) << 16);
    }

    std::string_view bytes;
    std::size_t at = 0;
    std::array<Def, 16> defs{};
};

// Writes the 14 header bytes over the old ones. The size comes from the string's present length,
// so call it after the last message and before the file checksum is appended.
void PutHeader(std::string& bytes) {
    std::string header;
    Out out(header);
    out.Byte8(static_cast<std::uint8_t>(HeaderSize));
    out.Byte8(0x20);   // protocol 2.0: developer fields
    out.Le16(21222);   // the profile version the numbers come from
    out.Le32(static_cast<std::uint32_t>(bytes.size() < HeaderSize ? 0 : bytes.size() - HeaderSize));
    header += ".FIT";
    // Covers the 12 header bytes written so far.
    out.Le16(Crc(header));
    // A shorter string is grown first, so that replace has a full header's room to overwrite.
    if (bytes.size() < HeaderSize) bytes.resize(HeaderSize);
    bytes.replace(0, HeaderSize, header);
}

}  // namespace

// CRC-16 taken bit by bit, low bit first. Passing an earlier result as `crc` continues it over the
// next piece; empty input returns `crc` unchanged.
std::uint16_t Crc(std::string_view bytes, std::uint16_t crc) {
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Counts each record as one second, so watts add up to joules in `work` and `moving` is a time in
// seconds. Power must not be negative, as the sums are unsigned.
void Totals::Add(const Record& record, bool isMoving) {
    elapsed = std::max(elapsed, record.elapsed);
    work += static_cast<std::uint64_t>(record.power);
    maxPower = std::max(maxPower, record.power);
    // -1 means no reading; it must not pull the average down.
    if (record.heartRate >= 0) {
        heartRateSum += static_cast<std::uint64_t>(record.heartRate);
        ++heartRateCount;
        maxHeartRate = std::max(maxHeartRate, record.heartRate);
    }
    maxCadence = std::max(maxCadence, record.cadence);
    maxSpeedMms = std::max(maxSpeedMms, record.speedMms);
    distanceCm = std::max(distanceCm, record.distanceCm);
    // Records made while paused still count for elapsed time, work, heart rate and the maxima, but
    // not for average power, cadence or the speed source.
    if (!isMoving) return;
    ++moving;
    movingPowerSum += static_cast<std::uint64_t>(record.power);
    if (record.cadence >= 0) {
        cadenceSum += static_cast<std::uint64_t>(record.cadence);
        ++cadenceCount;
    }
    (record.trainerSpeed ? anyTrainerSpeed : anyVirtualSpeed) = true;
}

// Adding half the divisor rounds to the nearest: 301 W over 2 seconds is (301 + 1) / 2 = 151. A
// ride that never moved gives 0.
int Totals::AvgPower() const { return moving ? static_cast<int>((movingPowerSum + moving / 2) / moving) : 0; }

int Totals::AvgHeartRate() const {
    // -1 without a reading, which Small then stores as "no value".
    return heartRateCount ? static_cast<int>((heartRateSum + heartRateCount / 2) / heartRateCount) : -1;
}

int Totals::AvgCadence() const {
    return cadenceCount ? static_cast<int>((cadenceSum + cadenceCount / 2) / cadenceCount) : -1;
}

std::uint32_t Totals::AvgSpeedMms() const {
    // Centimetres times 10 are millimetres, widened to 64 bits first so the product cannot
    // overflow: 10000 cm in 20 seconds is 5000 mm/s.
    return moving ? static_cast<std::uint32_t>((std::uint64_t{distanceCm} * 10 + moving / 2) / moving) : 0;
}

std::string Totals::SpeedSource() const {
    if (anyTrainerSpeed && anyVirtualSpeed) return "trainer and virtual";
    if (anyTrainerSpeed) return "trainer";
    if (anyVirtualSpeed) return "virtual";
    return "none";
}

// The order is fixed: the file id comes first, and the developer id and field descriptions come
// before the first message that uses a developer field.
std::string Start(const RideInfo& info) {
    std::string bytes(HeaderSize, '\0');
    PutHeader(bytes);
    Out out(bytes);
    const std::uint32_t start = FitTime(info.startUnix, 0);

    out.Define(LocalFileId, FileIdMesg, {{0, 1, Enum}, {1, 2, U16}, {2, 2, U16}, {3, 4, U32z}, {4, 4, U32}});
    out.Data(LocalFileId);
    out.Byte8(4);  // activity
    out.Le16(ManufacturerDevelopment);
    out.Le16(1);
    out.Le32(start == 0 ? 1 : start);  // a serial number must not be 0
    out.Le32(start);

    out.Define(LocalDeveloper, DeveloperDataIdMesg, {{1, 16, Byte}, {3, 1, U8}});
    out.Data(LocalDeveloper);
    // Its length must equal the 16 bytes declared in the definition above.
    static constexpr std::array<std::uint8_t, 16> AppId{0xC4, 0xD2, 0x0A, 0x7E, 0x51, 0x3B, 0x4F, 0x96,
                                                        0x8E, 0x02, 0x6D, 0xB1, 0x39, 0xA5, 0x17, 0xF0};
    for (const std::uint8_t b : AppId) out.Byte8(b);
    // The developer data index that the field descriptions and layouts refer to.
    out.Byte8(0);

    out.Define(LocalFieldDescription, FieldDescriptionMesg,
               {{0, 1, U8}, {1, 1, U8}, {2, 1, U8}, {3, 24, String}, {8, 8, String}});
    DescribeField(out, DevMode, U8, "ride_mode", "");
    DescribeField(out, DevTrainerSpeed, U8, "trainer_speed", "");
    DescribeField(out, DevTrailId, String, "trail_id", "");
    DescribeField(out, DevTrailName, String, "trail_name", "");
    DescribeField(out, DevSpeedSource, String, "speed_source", "");

    // Clipped before measuring: the definition and the data below must use the same shortened
    // text, or their sizes disagree.
    const std::string_view id = Clip(info.trailId);
    const std::string_view name = Clip(info.trailName);
    // Has its own local number because its text sizes depend on the ride, while later timer events
    // carry no text.
    out.Define(LocalStartEvent, EventMesg, {{253, 4, U32}, {0, 1, Enum}, {1, 1, Enum}},
               {{DevTrailId, TextSize(id)}, {DevTrailName, TextSize(name)}});
    out.Data(LocalStartEvent);
    out.Le32(start);
    out.Byte8(EventTimer);
    out.Byte8(TypeStart);
    out.Text(id, TextSize(id));
    out.Text(name, TextSize(name));

    out.Define(LocalEvent, EventMesg, {{253, 4, U32}, {0, 1, Enum}, {1, 1, Enum}});
    // AppendRecord writes its values in exactly this order, so change both together.
    out.Define(LocalRecord, RecordMesg,
               {{253, 4, U32}, {7, 2, U16}, {4, 1, U8}, {3, 1, U8}, {6, 2, U16}, {5, 4, U32}},
               {{DevMode, 1}, {DevTrainerSpeed, 1}});
    return bytes;
}

// `startUnix` must be the one given to Start, since only the absolute time is stored and Reader
// subtracts the file's start from it.
void AppendRecord(std::string& bytes, std::int64_t startUnix, const Record& record) {
    Out out(bytes);
    out.Data(LocalRecord);
    out.Le32(FitTime(startUnix, record.elapsed));
    // Clamped before the cast: a negative power would turn into a huge unsigned number and be
    // stored as 65534.
    out.Le16(Medium(static_cast<std::uint64_t>(std::max(0, record.power))));
    out.Byte8(Small(record.cadence));
    out.Byte8(Small(record.heartRate));
    out.Le16(Medium(record.speedMms));
    out.Le32(record.distanceCm);
    out.Byte8(record.mode);
    out.Byte8(record.trainerSpeed ? 1 : 0);
}

// The records that follow count as moving or paused according to `running`, until the next timer
// event.
void AppendTimer(std::string& bytes, std::int64_t startUnix, std::uint32_t elapsed, bool running) {
    Out out(bytes);
    AppendEvent(out, FitTime(startUnix, elapsed), running ? TypeStart : TypeStopAll);
}

std::optional<Parsed> Parse(std::string_view bytes) { return Reader(bytes).Run(); }

// Gives nullopt when the header is not recognised; `result` may be null. A file already finished
// gets no second summary, only a fresh header and checksum. The validEnd in `result` is a position
// in `file`, not in the returned bytes.
std::optional<std::string> Finish(std::string_view file, Parsed* result) {
    auto parsed = Parse(file);
    if (!parsed) return std::nullopt;
    // Drops a torn last message, or the old checksum of a finished file.
    std::string bytes(file.substr(0, parsed->validEnd));
    if (!parsed->finished) {
        const Totals& t = parsed->totals;
        const std::int64_t start = parsed->info.startUnix;
        // The ride ends at its latest record; a later timer event does not extend it.
        const std::uint32_t end = FitTime(start, t.elapsed);
        const std::uint32_t elapsedMs = t.elapsed * 1000;
        const std::uint32_t movingMs = t.moving * 1000;
        // Indoor cycling only if every moving record had the trainer's speed; a mix, or a ride
        // that never moved, counts as virtual.
        const std::uint8_t subSport = t.anyVirtualSpeed || !t.anyTrainerSpeed ? SubSportVirtualActivity
                                                                               : SubSportIndoorCycling;
        Out out(bytes);
        // The lap and the session carry the same figures, in the same field order.
        const auto totals = [&] {
            // Lap and session number these twelve fields differently, so a figure added here needs
            // an entry at the same place in both definitions.
            out.Le32(elapsedMs);
            out.Le32(movingMs);
            out.Le32(t.distanceCm);
            out.Le16(Medium(t.AvgSpeedMms()));
            out.Le16(Medium(t.maxSpeedMms));
            out.Byte8(Small(t.AvgHeartRate()));
            out.Byte8(Small(t.maxHeartRate));
            out.Byte8(Small(t.AvgCadence()));
            out.Byte8(Small(t.maxCadence));
            out.Le16(Medium(static_cast<std::uint64_t>(t.AvgPower())));
            out.Le16(Medium(static_cast<std::uint64_t>(t.maxPower)));
            out.Le32(static_cast<std::uint32_t>(t.work));
        };
        // The ride broke off with the timer running; stop it at the last record before the
        // summary.
        if (parsed->running) {
            AppendEvent(out, end, TypeStopAll);
            parsed->running = false;
        }

        out.Define(LocalLap, LapMesg,
                   {{254, 2, U16}, {253, 4, U32}, {0, 1, Enum}, {1, 1, Enum}, {2, 4, U32}, {7, 4, U32},
                    {8, 4, U32}, {9, 4, U32}, {13, 2, U16}, {14, 2, U16}, {15, 1, U8}, {16, 1, U8},
                    {17, 1, U8}, {18, 1, U8}, {19, 2, U16}, {20, 2, U16}, {41, 4, U32}, {25, 1, Enum},
                    {39, 1, Enum}, {24, 1, Enum}});
        out.Data(LocalLap);
        out.Le16(0);
        out.Le32(end);
        out.Byte8(EventLap);
        out.Byte8(TypeStop);
        out.Le32(FitTime(start, 0));
        totals();
        out.Byte8(SportCycling);
        out.Byte8(subSport);
        out.Byte8(7);  // lap trigger: session end

        const std::string source = t.SpeedSource();
        // Read back from the start event, and clipped again because a parsed file may hold longer
        // text.
        const std::string_view id = Clip(parsed->info.trailId);
        const std::string_view name = Clip(parsed->info.trailName);
        out.Define(LocalSession, SessionMesg,
                   {{254, 2, U16}, {253, 4, U32}, {0, 1, Enum}, {1, 1, Enum}, {2, 4, U32}, {5, 1, Enum},
                    {6, 1, Enum}, {7, 4, U32}, {8, 4, U32}, {9, 4, U32}, {14, 2, U16}, {15, 2, U16},
                    {16, 1, U8}, {17, 1, U8}, {18, 1, U8}, {19, 1, U8}, {20, 2, U16}, {21, 2, U16},
                    {48, 4, U32}, {25, 2, U16}, {26, 2, U16}, {28, 1, Enum}},
                   {{DevSpeedSource, TextSize(source)}, {DevTrailId, TextSize(id)}, {DevTrailName, TextSize(name)}});
        out.Data(LocalSession);
        out.Le16(0);
        out.Le32(end);
        out.Byte8(EventSession);
        out.Byte8(TypeStop);
        out.Le32(FitTime(start, 0));
        // Here the sport comes before the totals, in the lap after them, as each definition lists
        // it.
        out.Byte8(SportCycling);
        out.Byte8(subSport);
        totals();
        // The index of the first lap, then the number of laps.
        out.Le16(0);
        out.Le16(1);
        out.Byte8(0);  // trigger: activity end
        out.Text(source, TextSize(source));
        out.Text(id, TextSize(id));
        out.Text(name, TextSize(name));

        out.Define(LocalActivity, ActivityMesg,
                   {{253, 4, U32}, {0, 4, U32}, {1, 2, U16}, {2, 1, Enum}, {3, 1, Enum}, {4, 1, Enum}});
        out.Data(LocalActivity);
        out.Le32(end);
        out.Le32(movingMs);
        out.Le16(1);
        out.Byte8(0);  // manual
        out.Byte8(EventActivity);
        out.Byte8(TypeStop);
        parsed->finished = true;
    }
    // Must come before the checksum: the size leaves those two bytes out, and the checksum covers
    // the new header.
    PutHeader(bytes);
    Out(bytes).Le16(Crc(bytes));
    if (result) *result = std::move(*parsed);
    return bytes;
}

}  // namespace cadro::fit

#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Component.h"
#include "platform/Event.h"
#include "platform/ThreadPool.h"
#include "ride/FitWriter.h"

namespace platform {
class Host;
}

namespace cadro {

class BleSensors;
class RideSession;
class TrailEntry;
class TrailPlayer;
class TrainerInput;

// A kept ride, as the ride list and the end-of-ride summary show it.
struct RideSummary {
    std::filesystem::path path;
    std::int64_t startUnix = 0;  // seconds since 1970, UTC
    std::string trailId;
    std::string trailName;
    std::uint32_t durationSeconds = 0;
    std::uint32_t movingSeconds = 0;
    double distanceMeters = 0;
    int avgPower = 0;       // watts over moving time
    int avgHeartRate = -1;  // -1: no heart rate heard
    double kilojoules = 0;
};

// Records every ride of the ride session into a FIT activity file in the data folder's `rides/`,
// one sample a second from the session's begin to its end (its Began and Ended events). The file grows as the ride goes
// (a `.part` file, appended every few seconds on a worker thread); the end, or the next start
// after a crash, finishes it. Rides under MinKeptSeconds are not kept. Main thread only, except
// that the file work runs on the component's own worker.
class RideRecorder final : public platform::Component {
public:
    // The parts it reads; all live as long as the recorder. `sensors` and `player` may be null.
    struct Parts {
        RideSession* session = nullptr;
        TrainerInput* trainer = nullptr;
        BleSensors* sensors = nullptr;
        TrailPlayer* player = nullptr;
    };

    static constexpr std::uint32_t MinKeptSeconds = 60;
    static constexpr std::uint32_t FlushSeconds = 4;  // samples waiting in memory at most
    static constexpr std::string_view PartSuffix = ".part";
    // The flat road of the virtual speed.
    static constexpr double MassKg = 80;
    static constexpr double DragArea = 0.32;  // CdA, m²
    static constexpr double Rolling = 0.004;  // Crr
    static constexpr double AirDensity = 1.2;  // kg/m³

    // The data folder's `rides/`.
    static std::filesystem::path DefaultFolder();

    // Once at start-up: finishes the files a crash left, then lists the kept rides (both on the
    // worker).
    void Init(const Parts& parts, std::filesystem::path folder = DefaultFolder());

    bool IsRecording() const { return recording; }
    const std::filesystem::path& Folder() const { return folder; }

    // The kept rides, newest first. Waits for the start-up listing.
    std::vector<RideSummary> Rides() const;
    // Removes a kept ride's file; false for a path not in the list or a file that stays. Waits
    // for the start-up listing.
    bool Delete(const std::filesystem::path& path);
    // The ride that ended last, or none when it was not kept (or no ride ended yet).
    const std::optional<RideSummary>& LastRide() const { return lastRide; }

    // Blocks until the file work posted so far is done: for tests and shutdown.
    void WaitForWrites();

    // The per-frame step: samples once a second while recording.
    void Tick();

    // m/s on a flat road for `watts`: air drag and rolling resistance of the default rider.
    static double VirtualSpeed(int watts);

protected:
    void Update() override;
    void OnDestroy() override;

private:
    struct Disk;

    void BeginRide();
    void EndRide();
    void Sample(double now);
    void Flush();
    std::filesystem::path FreshPath() const;
    static RideSummary Summarize(const std::filesystem::path& path, const fit::Parsed& parsed);
    void Recover();

    Parts parts;
    platform::Host* host = nullptr;
    std::filesystem::path folder;
    platform::Event<>::Token beganToken = 0;
    platform::Event<>::Token endedToken = 0;
    bool recording = false;
    bool running = false;  // the file's timer
    double nextSample = 0;
    fit::RideInfo info;
    fit::Record last;
    fit::Totals totals;
    std::uint32_t unflushed = 0;
    std::string pending;  // encoded, not yet posted
    std::filesystem::path partPath;
    std::optional<RideSummary> lastRide;

    mutable std::mutex lock;  // guards `rides` and `listed`
    mutable std::condition_variable listedChanged;
    std::vector<RideSummary> rides;
    bool listed = false;

    std::shared_ptr<Disk> disk;       // touched by the worker's tasks only
    platform::ThreadPool worker{1};   // declared last: joined before the rest goes
};

}  // namespace cadro

/*
 * Records a ride second by second into a growing file and turns it into a finished one when the
 * ride ends. The session's Began and Ended events open and close a ride on the caller's thread;
 * Tick samples the trainer, sensors and player in between, and the encoded bytes gather in
 * `pending`. File work goes to `worker` as posted tasks that share `disk`, and the code counts on
 * them running one after another in the order posted. Recover is the first such task: it completes
 * interrupted rides and fills `rides`, which `lock` guards and readers wait for.
 */
#include "ride/RideRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <system_error>
#include <utility>

#include "app/AppLog.h"
#include "platform/Files.h"
#include "platform/Host.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleSensors.h"
#include "trails/TrailEntry.h"

namespace fs = std::filesystem;

namespace cadro {

// The open `.part` file of the ride being recorded.
struct RideRecorder::Disk {
    // Opened, written and closed only inside worker tasks, so it needs no lock. Each of those
    // tasks holds its own share of the Disk.
    std::FILE* file = nullptr;
    fs::path path;
    bool failed = false;  // logged once; the ride goes on unrecorded

    void Fail(const std::string& what) {
        if (!failed) AppLog::Add("Ride recorder: " + what + " " + path.filename().string());
        failed = true;
    }
    void Append(const std::string& bytes) {
        // After one failed write nothing more is appended, so the file can end in a torn message
        // but never has later records following a gap. BeginRide clears the flag for the next
        // ride.
        if (!file || failed) return;
        // Flushed to the system at once, so a crash of the app loses nothing written here.
        if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fflush(file) != 0) {
            Fail("cannot write");
        }
    }
    void Close() {
        if (file) std::fclose(file);
        file = nullptr;
    }
};

namespace {

std::string NameFor(std::int64_t startUnix) {
    const auto time = static_cast<std::time_t>(startUnix);
    std::tm local{};
    localtime_r(&time, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S", &local);
    return name;
}

bool IsPart(const fs::path& path) { return path.extension() == RideRecorder::PartSuffix; }

// Finishes the `.part` file into its `.fit`: nullopt when it is not kept (too short or not a
// ride file), with the reason in `why`.
std::optional<fs::path> FinishPart(const fs::path& part, fit::Parsed& parsed, std::string& why) {
    std::string bytes;
    std::error_code error;
    // Works from the file alone, so the same path serves a ride that just ended and one found
    // after a crash.
    if (!platform::Files::Read(part, bytes, error)) {
        why = "cannot read";
        return std::nullopt;
    }
    auto finished = fit::Finish(bytes, &parsed);
    if (!finished) {
        why = "not a ride file";
        return std::nullopt;
    }
    if (parsed.totals.elapsed < RideRecorder::MinKeptSeconds) {
        fs::remove(part, error);
        why = "too short";
        return std::nullopt;
    }
    fs::path target = part;
    target.replace_extension();  // drops ".part"
    // The finished file first: until it is there, the growing one is the only copy of the ride
    // (a later start finishes it again).
    if (!platform::Files::WriteAtomically(target, *finished, error)) {
        why = "cannot write";
        return std::nullopt;
    }
    // If this removal fails or is never reached, both files remain; the next Recover finishes the
    // part again into the same target.
    fs::remove(part, error);
    return target;
}

}  // namespace

fs::path RideRecorder::DefaultFolder() { return platform::Services::GetPaths().DataDir() / "rides"; }

double RideRecorder::VirtualSpeed(int watts) {
    if (watts <= 0) return 0;
    // a v³ + b v = P has one real root (Cardano: the discriminant is always positive here).
    constexpr double Gravity = 9.81;
    const double a = 0.5 * AirDensity * DragArea;
    const double b = Rolling * MassKg * Gravity;
    // Divided by a, the equation is v³ + p·v + q = 0 with p > 0 and q < 0. The square root is then
    // larger than -q/2, so the first cube root is positive and the second negative; std::cbrt
    // accepts both, where std::pow with 1/3 would give NaN for the second.
    const double p = b / a;
    const double q = -static_cast<double>(watts) / a;
    const double root = std::sqrt(q * q / 4 + p * p * p / 27);
    return std::cbrt(-q / 2 + root) + std::cbrt(-q / 2 - root);
}

void RideRecorder::Init(const Parts& value, fs::path into) {
    parts = value;
    host = &GetHost();
    folder = std::move(into);
    disk = std::make_shared<Disk>();
    // Posted before the subscriptions, so the listing is done before any task of a new ride
    // creates a file in the folder. It runs without a session too: old rides are still listed,
    // only nothing new is recorded.
    worker.Post([this] { Recover(); });
    if (!parts.session) return;
    beganToken = parts.session->Began.Subscribe([this] {
        // A Began without an Ended before it closes the earlier ride first, so its remaining bytes
        // are written and its file is finished.
        if (recording) EndRide();
        BeginRide();
    });
    endedToken = parts.session->Ended.Subscribe([this] {
        if (recording) EndRide();
    });
}

void RideRecorder::Recover() {
    std::vector<RideSummary> found;
    std::error_code error;
    std::vector<fs::path> unfinished;
    std::vector<fs::path> kept;
    // Names are only collected here, because finishing a part adds and removes files in the very
    // folder being walked.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        if (IsPart(it->path())) {
            unfinished.push_back(it->path());
        } else if (it->path().extension() == ".fit") {
            kept.push_back(it->path());
        }
    }
    for (const fs::path& part : unfinished) {
        fit::Parsed parsed;
        std::string why;
        if (auto target = FinishPart(part, parsed, why)) {
            AppLog::Add("Ride recorder: finished the interrupted ride " + target->filename().string());
            // A crash between writing the .fit and removing its .part leaves both, so the target
            // may already be in `kept`; a second entry would list the ride twice.
            if (std::find(kept.begin(), kept.end(), *target) == kept.end()) kept.push_back(*target);
        } else {
            AppLog::Add("Ride recorder: dropped the interrupted ride " + part.filename().string() + " (" + why + ")");
        }
    }
    for (const fs::path& path : kept) {
        std::string bytes;
        if (!platform::Files::Read(path, bytes, error)) continue;
        const auto parsed = fit::Parse(bytes);
        if (!parsed || !parsed->finished) continue;
        found.push_back(Summarize(path, *parsed));
    }
    // Newest first; for equal start times the path decides, which puts "name_2.fit" before
    // "name.fit".
    std::sort(found.begin(), found.end(), [](const RideSummary& a, const RideSummary& b) {
        return a.startUnix != b.startUnix ? a.startUnix > b.startUnix : a.path > b.path;
    });
    // Taken only after all the reading and finishing, so a ride ending meanwhile can add itself
    // without waiting for the disk.
    std::lock_guard guard(lock);
    // Rides ended before the listing came first in the list already.
    rides.insert(rides.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    listed = true;
    listedChanged.notify_all();
}

RideSummary RideRecorder::Summarize(const fs::path& path, const fit::Parsed& parsed) {
    const fit::Totals& t = parsed.totals;
    RideSummary summary;
    summary.path = path;
    summary.startUnix = parsed.info.startUnix;
    summary.trailId = parsed.info.trailId;
    summary.trailName = parsed.info.trailName;
    summary.durationSeconds = t.elapsed;
    summary.movingSeconds = t.moving;
    summary.distanceMeters = t.distanceCm / 100.0;
    summary.avgPower = t.AvgPower();
    summary.avgHeartRate = t.AvgHeartRate();
    summary.kilojoules = t.Kilojoules();
    return summary;
}

std::vector<RideSummary> RideRecorder::Rides() const {
    std::unique_lock guard(lock);
    // Blocks the caller until Recover has finished; an early call would otherwise return a list
    // without the older rides.
    listedChanged.wait(guard, [this] { return listed; });
    return rides;
}

bool RideRecorder::Delete(const fs::path& path) {
    std::unique_lock guard(lock);
    listedChanged.wait(guard, [this] { return listed; });
    const auto it = std::find_if(rides.begin(), rides.end(), [&](const RideSummary& r) { return r.path == path; });
    if (it == rides.end()) return false;
    std::error_code error;
    fs::remove(path, error);
    // A file that is already gone counts as deleted. The entry stays only when the removal failed
    // and the file is still there.
    if (error && fs::exists(path)) return false;
    rides.erase(it);
    if (lastRide && lastRide->path == path) lastRide.reset();
    return true;
}

void RideRecorder::WaitForWrites() {
    std::promise<void> done;
    auto future = done.get_future();
    // A marker task: once it runs, everything posted earlier has run. Capturing `done` by
    // reference is sound because this function does not return before the task has set it.
    worker.Post([&done] { done.set_value(); });
    future.wait();
}

void RideRecorder::Update() { Tick(); }

void RideRecorder::Tick() {
    // The per-frame cost: this comparison, and a sample once a second.
    if (recording && host->Realtime() >= nextSample) Sample(host->Realtime());
}

void RideRecorder::OnDestroy() {
    if (parts.session) {
        parts.session->Began.Unsubscribe(beganToken);
        parts.session->Ended.Unsubscribe(endedToken);
    }
    // The ride still open is ended first, so that the wait below also covers its last bytes and
    // the finishing of its file. Recover uses `this`, so the wait must come before the members go.
    if (recording) EndRide();
    WaitForWrites();
}

fs::path RideRecorder::FreshPath() const {
    const std::string base = NameFor(info.startUnix);
    // Two rides can share a name when they start in the same second, or when local time repeats an
    // hour as clocks go back. The second then gets "_2", the next "_3".
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? base : base + "_" + std::to_string(n);
        fs::path path = folder / (name + ".fit");
        std::error_code error;
        const fs::path part = fs::path(path) += PartSuffix;
        // The ride just ended may be between its two files on the worker: its name is taken.
        if (part != partPath && !fs::exists(path, error) && !fs::exists(part, error)) return path;
    }
}

void RideRecorder::BeginRide() {
    const auto& trail = parts.session->Trail();
    info = {};
    info.startUnix =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (trail) {
        info.trailId = trail->Id();
        info.trailName = trail->Name().value_or("");
    }
    recording = true;
    running = true;  // the file starts with the timer's start
    // The first record is due after one full second and carries elapsed 1, so elapsed equals the
    // number of records.
    nextSample = host->Realtime() + 1;
    last = {};
    totals = {};
    unflushed = 0;
    partPath = FreshPath();
    partPath += PartSuffix;
    std::string start = fit::Start(info);
    // The path and bytes travel in the task, as the members may already belong to the next ride
    // when it runs. Clearing `failed` keeps an earlier ride's write error from silencing this one.
    worker.Post([disk = disk, path = partPath, bytes = std::move(start)] {
        disk->Close();
        disk->failed = false;
        disk->path = path;
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        disk->file = std::fopen(path.c_str(), "wb");
        if (!disk->file) {
            disk->Fail("cannot create");
            return;
        }
        disk->Append(bytes);
    });
    pending.clear();
}

void RideRecorder::Sample(double now) {
    // A long frame records each second it covered, with this frame's readings.
    while (now >= nextSample) {
        // Advances by whole seconds instead of restarting from `now`, so late frames cause no
        // drift. With nextSample at 8 and `now` at 10.4, three records are made and nextSample
        // ends at 11.
        nextSample += 1;
        fit::Record record;
        record.elapsed = last.elapsed + 1;
        record.mode = static_cast<std::uint8_t>(parts.session->Mode());
        const int power = parts.trainer ? parts.trainer->Power() : 0;
        record.power = power;
        record.heartRate = parts.trainer ? parts.trainer->HeartRate() : -1;
        const float cadence = parts.trainer ? parts.trainer->Cadence() : -1.0f;
        record.cadence = cadence < 0 ? -1 : static_cast<int>(std::lround(cadence));
        const float trainerKmh = parts.sensors ? parts.sensors->Speed() : -1.0f;
        record.trainerSpeed = trainerKmh >= 0;
        // With a player, the ride moves while the trail plays and is not held, even at zero power;
        // without one, any power counts as moving.
        const bool moving = parts.player ? parts.player->State() == TrailPlayer::PlayState::Playing &&
                                               !parts.player->IsHeld()
                                         : power > 0;
        if (moving) {
            // A trainer reading of 30 km/h becomes 8.333 m/s and is stored as 8333 mm/s. The
            // distance below then grows by (8333 + 5) / 10 = 833 cm for this second.
            const double speed = record.trainerSpeed ? trainerKmh / 3.6 : VirtualSpeed(power);
            record.speedMms = static_cast<std::uint32_t>(std::lround(speed * 1000));
        }
        // Distance from the speed as written, so the file and a recount of it agree.
        record.distanceCm = last.distanceCm + (moving ? (record.speedMms + 5) / 10 : 0);
        if (moving != running) {
            // Stamped with the previous record's time and written before the new record, so this
            // whole second falls under the new timer state, as it does in totals.Add.
            fit::AppendTimer(pending, info.startUnix, last.elapsed, moving);
            running = moving;
        }
        fit::AppendRecord(pending, info.startUnix, record);
        totals.Add(record, moving);
        last = record;
        if (++unflushed >= FlushSeconds) Flush();
    }
}

void RideRecorder::Flush() {
    unflushed = 0;
    if (pending.empty()) return;
    worker.Post([disk = disk, bytes = std::move(pending)] { disk->Append(bytes); });
    // A moved-from string has an unspecified value, so a new one is assigned before more records
    // are appended.
    pending = std::string();
}

void RideRecorder::EndRide() {
    recording = false;
    // The same limit FinishPart applies to the file, here tested on the live totals so the result
    // is known without waiting for the worker.
    const bool keep = totals.elapsed >= MinKeptSeconds;
    fs::path target = partPath;
    target.replace_extension();
    worker.Post([disk = disk, bytes = std::move(pending), part = partPath] {
        disk->Append(bytes);
        // Closed before FinishPart reads the file by its path and removes it. After a failed write
        // the part file is left in place, for Recover to try at the next start.
        disk->Close();
        if (disk->failed) return;
        fit::Parsed parsed;
        std::string why;
        if (!FinishPart(part, parsed, why) && why != "too short") {
            AppLog::Add("Ride recorder: cannot finish " + part.filename().string() + " (" + why + ")");
        }
    });
    pending = std::string();
    unflushed = 0;
    if (!keep) {
        lastRide.reset();
        return;
    }
    fit::Parsed parsed;
    parsed.info = info;
    parsed.totals = totals;
    // Built from the live totals, so the ride is listed at once; its .fit file may not exist until
    // the worker gets there, which WaitForWrites waits for.
    lastRide = Summarize(target, parsed);
    std::lock_guard guard(lock);
    rides.insert(rides.begin(), *lastRide);
}

}  // namespace cadro

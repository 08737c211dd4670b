/*
 * Rides one trail unattended by polling: each Update looks at the current step and waits for the
 * trail to be listed, drives its video download, or watches the running ride. Start pairs the
 * simulated sensors first when told to. A cached video skips the download step. Finish passes the
 * exit status to the quit callback, while EndRide, shared by Finish and OnDestroy, acts only while
 * riding, so the ride is closed and the rider's mode given back once, whichever comes first.
 */
#include "app/RideAutomation.h"

#include <cmath>

#include "app/AppLog.h"
#include "platform/Host.h"
#include "platform/ble/SimulatedBle.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "sensors/BleSensors.h"
#include "trails/TrailCatalog.h"

namespace cadro {

namespace {

using CacheState = TrailCatalog::VideoCacheState;

const char* StateName(CacheState state) {
    switch (state) {
        case CacheState::NotCached: return "not on the phone";
        case CacheState::Checking: return "checking";
        case CacheState::Queued: return "queued";
        case CacheState::Downloading: return "downloading";
        case CacheState::Paused: return "paused";
        case CacheState::Cached: return "on the phone";
    }
    return "?";
}

// Paused is left out on purpose of this test: Download treats a paused video as one that has
// stopped and may be asked for again.
bool Working(CacheState state) {
    return state == CacheState::Checking || state == CacheState::Queued || state == CacheState::Downloading;
}

}  // namespace

void RideAutomation::Start() {
    if (!pairSimulated) return;
    using platform::ble::SimulatedBle;
    const struct {
        SensorKind kind;
        const char* id;
        const char* name;
    } simulated[] = {{SensorKind::Trainer, SimulatedBle::TrainerId, SimulatedBle::TrainerName},
                     {SensorKind::HeartRate, SimulatedBle::HeartRateId, SimulatedBle::HeartRateName}};
    for (const auto& device : simulated) {
        // Decided kind by kind: a trainer paired earlier stays, while a missing heart-rate monitor
        // is still added.
        if (!BleSensors::PairedId(device.kind).empty()) continue;
        BleDevice record;
        record.Id = device.id;
        record.Name = device.name;
        record.IsTrainer = device.kind == SensorKind::Trainer;
        record.IsHeartRate = device.kind == SensorKind::HeartRate;
        sensors.Pair(device.kind, record);
        AppLog::Add(std::string("Ride: paired ") + device.name);
    }
}

void RideAutomation::Update() {
    if (step == Step::Done) return;
    // A failed video is checked before the time limit, so it gives status 1 even on the frame the
    // time runs out. Without `seconds` the ride goes on until the app quits.
    if (step == Step::Riding) {
        if (player.State() == TrailPlayer::PlayState::Failed) {
            AppLog::Add("Ride: the video of " + trailId + " does not play");
            Finish(1);
        } else if (seconds && GetHost().Realtime() - began >= *seconds) {
            AppLog::Add("Ride: rode " + trailId + " for " + std::to_string(std::lround(*seconds)) + " s");
            Finish(0);
        } else {
            ReportReadings();
        }
        return;
    }
    std::shared_ptr<TrailEntry> entry;
    for (const auto& listed : catalog.Trails()) {
        if (listed->Id() == trailId) entry = listed;
    }
    // A missing trail is final only once the catalog has failed, or is neither loading nor
    // fetching. Until then the next frame looks again.
    if (!entry) {
        const auto state = catalog.State();
        if (state == TrailCatalog::LoadState::Failed ||
            (state != TrailCatalog::LoadState::Loading && !catalog.Fetching())) {
            AppLog::Add("Ride: no trail " + trailId + " in the list");
            Finish(1);
        }
        return;
    }
    if (catalog.CacheState(*entry) == CacheState::Cached) {
        if (step == Step::Downloading) AppLog::Add("Ride: " + trailId + " is on the phone at " + entry->CachePath().string());
        Begin(entry);
        return;
    }
    // Set before the call: Download can reach Finish, and the Done set there must not be
    // overwritten.
    step = Step::Downloading;
    Download(entry);
}

void RideAutomation::Download(const std::shared_ptr<TrailEntry>& entry) {
    const auto state = catalog.CacheState(*entry);
    // Latched once work is seen, so the frames between asking and the catalog starting are not
    // taken for a stopped download.
    if (asked && Working(state)) busy = true;
    const double now = GetHost().Realtime();
    // Only a paused download is asked for again. With Retries at 3, the first three stops each
    // lead to a new request and the fourth ends the run with status 1; a stop in another state
    // ends it at once.
    if (busy && !Working(state)) {
        // Failed or refused: saying so beats waiting until the app is stopped.
        const bool again = state == CacheState::Paused && retries < Retries;
        AppLog::Add("Ride: the download of " + trailId + " stopped, " + StateName(state) +
                    (again ? "; asking again in " + std::to_string(std::lround(RetrySeconds)) + " s" : std::string()));
        if (!again) {
            Finish(1);
            return;
        }
        ++retries;
        asked = busy = false;
        askAt = now + RetrySeconds;
    }
    // The catalog may be resuming it already (an earlier run was stopped mid-way).
    if (!asked && !Working(state) && now >= askAt) {
        asked = true;
        catalog.Download(entry, [this](const std::string& reason) {
            AppLog::Add("Ride: the download of " + trailId + " was refused: " + reason);
            Finish(1);
        });
    }
    if (now < nextReport) return;
    nextReport = now + ProgressSeconds;
    const float progress = catalog.Progress(*entry);  // negative while nothing is known
    // The state is read afresh, since the request above may have changed it.
    AppLog::Add("Ride: " + trailId + " " + StateName(catalog.CacheState(*entry)) +
                (progress >= 0 ? ", " + std::to_string(std::lround(progress * 100)) + " %" : std::string()));
}

void RideAutomation::Begin(const std::shared_ptr<TrailEntry>& entry) {
    riderMode = session.Mode();
    // Begin takes the stored mode: set it first.
    session.SetMode(RideMode::SingleRider);
    player.Open(entry->PlaybackSource().source);
    session.Begin(entry);
    step = Step::Riding;
    // The riding time counts from here, so `seconds` does not include the download. The report
    // timer, shared with the download progress, is moved on so that the first readings come one
    // interval into the ride.
    began = GetHost().Realtime();
    nextReport = began + ReadingSeconds;
    AppLog::Add("Ride: riding " + trailId + " in single-rider mode" +
                (seconds ? " for " + std::to_string(std::lround(*seconds)) + " s" : std::string()));
}

void RideAutomation::ReportReadings() {
    const double now = GetHost().Realtime();
    if (now < nextReport) return;
    nextReport = now + ReadingSeconds;
    AppLog::Add("Ride: power " + std::to_string(sensors.Power()) + " W, cadence " +
                std::to_string(std::lround(sensors.Cadence())) + " rpm, heart rate " +
                std::to_string(sensors.HeartRate()) + " bpm");
}

void RideAutomation::EndRide() {
    if (step != Step::Riding) return;
    step = Step::Done;
    player.Close();
    session.End();
    session.SetMode(riderMode);
}

void RideAutomation::Finish(int status) {
    EndRide();
    // EndRide leaves the step alone when no ride is running, so it is set here too; otherwise
    // Update would carry on after a refusal.
    step = Step::Done;
    quit(status);
}

// Quitting destroys this before the ride's components (made earlier), so the ride still ends
// the usual way.
void RideAutomation::OnDestroy() { EndRide(); }

}  // namespace cadro

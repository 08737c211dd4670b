#include "app/RideAutomation.h"

#include <cmath>

#include "app/AppLog.h"
#include "platform/Host.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "trails/TrailCatalog.h"

namespace cadro {

void RideAutomation::Update() {
    if (step == Step::Done) return;
    if (step == Step::Riding) {
        if (player.State() == TrailPlayer::PlayState::Failed) {
            AppLog::Add("Ride: the video of " + trailId + " does not play");
            Finish(1);
        } else if (seconds && GetHost().Realtime() - began >= *seconds) {
            AppLog::Add("Ride: rode " + trailId + " for " + std::to_string(std::lround(*seconds)) + " s");
            Finish(0);
        }
        return;
    }
    std::shared_ptr<TrailEntry> entry;
    for (const auto& listed : catalog.Trails()) {
        if (listed->Id() == trailId) entry = listed;
    }
    if (!entry) {
        const auto state = catalog.State();
        if (state == TrailCatalog::LoadState::Failed ||
            (state != TrailCatalog::LoadState::Loading && !catalog.Fetching())) {
            AppLog::Add("Ride: no trail " + trailId + " in the list");
            Finish(1);
        }
        return;
    }
    if (catalog.CacheState(*entry) != TrailCatalog::VideoCacheState::Cached) {
        AppLog::Add("Ride: " + trailId + " is not on the phone; download it first (--download " + trailId + ")");
        Finish(1);
        return;
    }
    Begin(entry);
}

void RideAutomation::Begin(const std::shared_ptr<TrailEntry>& entry) {
    riderMode = session.Mode();
    // Begin takes the stored mode: set it first.
    session.SetMode(RideMode::SingleRider);
    player.Open(entry->PlaybackSource().source);
    session.Begin(entry);
    step = Step::Riding;
    began = GetHost().Realtime();
    AppLog::Add("Ride: riding " + trailId + " in single-rider mode" +
                (seconds ? " for " + std::to_string(std::lround(*seconds)) + " s" : std::string()));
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
    step = Step::Done;
    quit(status);
}

// Quitting destroys this before the ride's components (made earlier), so the ride still ends
// the usual way.
void RideAutomation::OnDestroy() { EndRide(); }

}  // namespace cadro

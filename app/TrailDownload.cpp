/*
 * Sees one trail's video download through to its end, a step per frame, and logs how it goes.
 * Update first waits for the trail to appear in the catalog, then asks for the download once and
 * watches the cache state. Three flags carry the progress between frames: asked, once the request
 * is made; busy, once work has been seen after it; and done, which ends everything.
 */
#include "app/TrailDownload.h"

#include <cmath>

#include "app/AppLog.h"
#include "platform/Host.h"
#include "trails/TrailCatalog.h"

namespace cadro {

namespace {
const char* StateName(TrailCatalog::VideoCacheState state) {
    switch (state) {
        case TrailCatalog::VideoCacheState::NotCached: return "not on the phone";
        case TrailCatalog::VideoCacheState::Checking: return "checking";
        case TrailCatalog::VideoCacheState::Queued: return "queued";
        case TrailCatalog::VideoCacheState::Downloading: return "downloading";
        case TrailCatalog::VideoCacheState::Paused: return "paused";
        case TrailCatalog::VideoCacheState::Cached: return "on the phone";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}
}  // namespace

void TrailDownload::Update() {
    if (done) return;
    std::shared_ptr<TrailEntry> entry;
    for (const auto& listed : catalog.Trails()) {
        if (listed->Id() == trailId) entry = listed;
    }
    if (!entry) {
        // A missing trail is final only when loading failed, or when the list is loaded and no
        // fetch is running that could still bring it.
        if (catalog.State() == TrailCatalog::LoadState::Failed ||
            (catalog.State() == TrailCatalog::LoadState::Loaded && !catalog.Fetching())) {
            AppLog::Add("Trail download: no trail " + trailId + " in the list");
            done = true;
        }
        return;
    }
    const auto state = catalog.CacheState(*entry);
    if (state == TrailCatalog::VideoCacheState::Cached) {
        AppLog::Add("Trail download: " + trailId + " is on the phone at " + entry->CachePath().string());
        done = true;
        return;
    }
    const bool working = state == TrailCatalog::VideoCacheState::Checking ||
                         state == TrailCatalog::VideoCacheState::Queued ||
                         state == TrailCatalog::VideoCacheState::Downloading;
    // Work seen before the request does not count. A first Checking that turns into NotCached
    // therefore leads to the request below, while the same change after the request means that the
    // download has stopped.
    if (asked && working) busy = true;
    if (busy && !working) {
        // Failed or refused: saying so beats reporting "paused" until the app quits.
        AppLog::Add("Trail download: " + trailId + " stopped, " + StateName(state));
        done = true;
        return;
    }
    // Waits while the catalog is already working on the video, and asks only when it is idle, for
    // instance NotCached or Paused. The state was read before this request, so a report further
    // down in the same call still names the old one.
    if (!asked && !working) {
        asked = true;
        catalog.Download(entry, [this](const std::string& reason) {
            AppLog::Add("Trail download refused: " + reason);
            done = true;
        });
    }
    const double now = GetHost().Realtime();
    if (now < nextReport) return;
    nextReport = now + ReportSeconds;
    // A fraction, logged as a rounded percentage: 0.426 gives "43 %". A negative value leaves the
    // percentage out.
    const float progress = catalog.Progress(*entry);  // negative while nothing is known
    AppLog::Add("Trail download: " + trailId + " " + StateName(state) +
                (progress >= 0 ? ", " + std::to_string(std::lround(progress * 100)) + " %" : std::string()));
}

}  // namespace cadro

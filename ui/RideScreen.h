#pragma once

#include <memory>

#include "ui/UiPage.h"

namespace cadro {

class TrailEntry;

// The screen of a ride, drawn over the trail video. For now it shows its document for the trail
// it is given and goes back to the main screen on the back key.
class RideScreen final : public UiPage {
public:
    using UiPage::UiPage;

    void SetTrail(std::shared_ptr<const TrailEntry> trail) { this->trail = std::move(trail); }
    const std::shared_ptr<const TrailEntry>& Trail() const { return trail; }

    // The ride is over: the trail is let go.
    void OnHide() override { trail.reset(); }
    bool OnBack() override;

private:
    std::shared_ptr<const TrailEntry> trail;  // held only during the ride
};

}  // namespace cadro

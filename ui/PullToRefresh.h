#pragma once

#include <functional>

#include "platform/ui/Element.h"
#include "platform/ui/Glide.h"

namespace cadro {

class CadroUI;

// The pull-down gesture of a list scrolled to its top: a hint grows with the pull ("Pull to
// refresh", then "Release to refresh") and a release far enough runs the refresh. Over the whole
// scroll view the list slides with the pull; over a separate area only the hint grows. After a
// real pull, taps are ignored for a moment, so lifting the finger over a row does not open it.
// Read from the pointer each frame (Tick), not from the toolkit's events.
//
// The way back to rest: the return class goes on when a pull ends (for the theme), and the list
// and hint glide back in ReturnMs, frame by frame; a new pull stops the glide where it is.
class PullToRefresh {
public:
    static constexpr float ReleaseThreshold = 64;  // units
    static constexpr float MaxPull = 140;          // units
    static constexpr float PullPerTravel = 0.5f;   // the pull is half the pointer's travel
    static constexpr float TapBlockPull = 5;       // units; a pull above it blocks taps
    static constexpr double TapBlockSec = 0.3;
    static constexpr float TopTolerance = 1;  // units of scroll offset that still count as the top
    static constexpr int ReturnMs = 150;

    PullToRefresh(platform::ui::Element root, platform::ui::ScrollView scroll, platform::ui::Element area,
                  platform::ui::Label hint, CadroUI& ui, std::function<void()> refresh);
    PullToRefresh(const PullToRefresh&) = delete;
    PullToRefresh& operator=(const PullToRefresh&) = delete;

    void Tick();
    bool TapsBlocked() const;
    bool PulledEnough() const { return pullAmount >= ReleaseThreshold; }
    bool Pulling() const { return pulling; }
    float PullAmount() const { return pullAmount; }

private:
    void SetPull(float amount);
    void ShowPull(float amount);
    void EndPull();
    const char* ReturnClass() const { return slides ? "pull-return" : "pull-return-height"; }
    platform::ui::Element ReturnTarget() const {
        return slides ? platform::ui::Element(scroll) : platform::ui::Element(hint);
    }
    double Now() const;

    platform::ui::Element root;
    platform::ui::ScrollView scroll;
    platform::ui::Element area;
    bool slides;
    platform::ui::Label hint;
    CadroUI& ui;
    std::function<void()> refresh;
    bool pulling = false;
    float pullStartY = 0;
    float pullAmount = 0;
    double tapsBlockedUntil = -1;
    platform::ui::Glide glide{ReturnMs / 1000.0};
};

}  // namespace cadro

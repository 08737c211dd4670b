/*
 * Turns a downward drag begun at the top of a scroll view into a refresh. Each Tick reads the
 * pointer and starts, follows or ends one pull. SetPull records the amount and draws it, while
 * ShowPull only draws, so the glide back can run with the amount already 0.
 */
#include "ui/PullToRefresh.h"

#include <QLabel>
#include <QWidget>
#include <algorithm>

#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/ui/Input.h"
#include "ui/CadroUI.h"

namespace cadro {

PullToRefresh::PullToRefresh(platform::ui::Element root, platform::ui::ScrollView scroll, platform::ui::Element area,
                             platform::ui::Label hint, CadroUI& ui, std::function<void()> refresh)
    : root(root), scroll(scroll), area(area), slides(area == scroll), hint(hint), ui(ui), refresh(std::move(refresh)) {
    ShowPull(0);
}

double PullToRefresh::Now() const { return platform::Services::GetHost().Realtime(); }

bool PullToRefresh::TapsBlocked() const { return Now() < tapsBlockedUntil; }

void PullToRefresh::Tick() {
    // Only the looks glide back: the pull itself is 0 already.
    if (glide.Running()) ShowPull(glide.At(Now()));
    const platform::ui::Pointer pointer = ui.GetInput().GetPointer();
    if (!pointer.present) return;
    // Pointer positions are panel positions already (origin top left).
    const QPointF at = pointer.position;
    if (pulling) {
        if (!pointer.held) {
            EndPull();
            return;
        }
        const float travel = static_cast<float>(at.y()) - pullStartY;
        // Travel of 128 units gives a pull of 64, just enough to refresh; from 280 on it stays at
        // 140.
        const float pull = scroll.VerticalOffset() > TopTolerance ? 0.0f : travel * PullPerTravel;
        SetPull(std::clamp(pull, 0.0f, MaxPull));
        // Renewed in each frame of the pull, so the block lasts 0.3 seconds past the last of them.
        if (pullAmount > TapBlockPull) tapsBlockedUntil = Now() + TapBlockSec;
        return;
    }
    if (pointer.pressedThisFrame && !ui.Dialog() && scroll.VerticalOffset() <= TopTolerance &&
        area.ShownInHierarchy() && area.WorldRect().contains(at)) {
        pulling = true;
        pullStartY = static_cast<float>(at.y());
        glide.Stop();
        ReturnTarget().RemoveClass(ReturnClass());
    }
}

void PullToRefresh::SetPull(float amount) {
    pullAmount = amount;
    ShowPull(amount);
    hint.SetText(pullAmount >= ReleaseThreshold ? "Release to refresh" : "Pull to refresh");
}

void PullToRefresh::ShowPull(float amount) {
    if (slides) scroll.SetTranslation(QPointF(0, amount));
    hint.SetHeight(amount);
    hint.SetOpacity(std::clamp(amount / ReleaseThreshold, 0.0f, 1.0f));
}

void PullToRefresh::EndPull() {
    // Kept before the reset below, since the glide and the threshold test both need it.
    const float released = pullAmount;
    pulling = false;
    ReturnTarget().AddClass(ReturnClass());
    pullAmount = 0;
    hint.SetText("Pull to refresh");
    if (released > 0 && hint.Widget()) {
        glide.Start(released, 0, Now());
    } else {
        ShowPull(0);
    }
    // Runs last, when Pulling is already false and the amount 0, so the callback finds the gesture
    // at rest.
    if (released >= ReleaseThreshold && refresh) refresh();
}

}  // namespace cadro

#pragma once

#include <cstdint>
#include <memory>

#include "platform/ImageDecoder.h"
#include "platform/ui/Element.h"
#include "ui/HomeTab.h"

namespace cadro {

class CoverFit;

// One trail's cell of the home grid: the card with its cover and badges, the title row with the
// name and the cache button, and the meta line. Built in code.
struct HomeTab::Card {
    // The theme's rounded corners, which the cover picture is clipped to.
    static constexpr int CoverRadius = 12;

    std::shared_ptr<TrailEntry> Trail;
    std::int32_t Index = 0;  // in the catalog's list
    platform::ui::Element Cell;
    platform::ui::Button Button;  // the card itself
    platform::ui::Element Cover;
    platform::ui::Label Label;   // the best video's label
    platform::ui::Label Status;  // the download state
    platform::ui::Label Name;
    platform::ui::Button Cache;
    platform::ui::Label Meta;

    // Made inside `container` (the grid), hidden until placed: an element made outside the
    // themed tree would be styled twice.
    static Card Make(std::shared_ptr<TrailEntry> trail, std::int32_t index, const platform::ui::Element& container);
    // A card whose elements are not made yet: it holds the trail and its place.
    static Card Later(std::shared_ptr<TrailEntry> trail, std::int32_t index);
    // The elements of a card from Later, showing its trail.
    void MakeIn(const platform::ui::Element& container);
    bool Made() const { return static_cast<bool>(Cell); }
    // Shows this trail: a card of the same trail from the last list is kept, not made again.
    void Fill(std::shared_ptr<TrailEntry> trail, std::int32_t index);
    // The cover picture, drawn once its size is known; null leaves the placeholder.
    void SetCover(std::shared_ptr<const platform::Image> image) const;

    // Puts the cover (and the card) at 9/16 of the cover's width when they are not.
    void FitCover() const;

    // The cover keeps 9/16 of its width: the nearest integer, halves to even.
    static int CoverHeight(int width);

private:
    CoverFit* fit = nullptr;  // owned by the cover's widget
};

}  // namespace cadro

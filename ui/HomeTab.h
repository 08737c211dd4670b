#pragma once

#include <QPointer>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "trails/TrailCatalog.h"
#include "ui/UiPage.h"

class QWidget;

namespace platform::ui {
class ShownWatch;
}

namespace cadro {

class PullToRefresh;
class TrailEntry;

// The first tab: a grid of trail cards, one per listed trail, with a status row for loading and
// offline states, a retry button and pull to refresh. Downloaded trails come first, but the cards
// are ranked only on a list the rider asked for, so that they do not jump about under the finger;
// any other rebuild keeps the shown order and adds new trails at the end. Cards are made where
// they come into view, the others a few each frame; a row of cards not made yet keeps the
// height of one, so the grid is as tall as when whole.
class HomeTab final : public UiPage {
public:
    struct Card;
    using CacheState = TrailCatalog::VideoCacheState;

    HomeTab(platform::ui::Element root, CadroUI& ui);
    ~HomeTab() override;

    // The catalog's list, state or fetch changed: every card is made afresh.
    void Rebuild();
    // The retry button and the pull.
    void Refresh();
    void OnCoverLoaded(const std::shared_ptr<TrailEntry>& trail);
    // Taps on a card (or its name) and on its cache button.
    void Ride(const std::shared_ptr<TrailEntry>& trail);
    void OnCacheButton(const std::shared_ptr<TrailEntry>& trail);
    bool TapsBlocked() const;

    void Tick(float deltaTime) override;

    // Lower ranks come first.
    static int RankOf(CacheState state);
    // Columns of the grid for its width: as many cells of `cellWidth` as fit, two while each keeps
    // `minCellWidth`, at least one.
    static int ColumnsFor(int width, int cellWidth, int minCellWidth, int gap);

    // Every listed trail's card, made or not yet (Card::Made).
    const std::vector<Card>& Cards() const { return cards; }
    std::size_t UnmadeCards() const { return unmade; }
    // What a frame may spend on making cards, those in view first; 0 makes only those the view
    // reaches, as it reaches them.
    void SetBudget(double ms) { budgetMs = ms; }
    // Trail ids in the order shown.
    const std::vector<std::string>& Order() const { return order; }
    bool SortNext() const { return sortNext; }
    int Columns() const { return columns; }

private:
    void ShowStatus();
    void UpdateCard(const Card& card) const;
    // Makes the cards in view, then those near it, then others in the shown order while `spendMs`
    // lasts (and one at least); a negative `spendMs` makes all those in view and no others.
    void Fill(double spendMs);
    void MakeCard(std::size_t at);
    // The grid's rows with a card not made yet keep the height a card has at this width.
    void HoldPlaces();
    void HoldRow(int row);
    int PlaceHeight() const;
    // Puts the cells into the grid's columns, in the shown order.
    void PlaceCells();
    void FitColumns();
    void TapCard(const QWidget* cell, bool cacheButton);
    void Discard(const Card& card);
    std::string NameOf(const TrailEntry& trail) const;
    // Shows "Can't download" with the reason, unless the tab is gone by then.
    TrailCatalog::Refused RefusedDialog() const;
    void Download(const std::shared_ptr<TrailEntry>& trail);

    platform::ui::ScrollView scroll;
    platform::ui::Element statusRow;
    platform::ui::Label status;
    platform::ui::Button retry;
    platform::ui::Element grid;
    std::vector<Card> cards;                // in catalog order
    std::vector<std::size_t> shown;         // indices into cards, in grid order
    std::size_t unmade = 0;                 // cards not made yet
    int heldRows = 0;                       // grid rows given a height of their own
    int heldHeight = 0;
    bool filling = false;
    double budgetMs = 8;
    double spentMs = 0;  // on cards, this frame
    QPointer<platform::ui::ShownWatch> watch;
    std::vector<std::string> order;         // trail ids as last shown
    std::unique_ptr<PullToRefresh> pull;
    bool sortNext = true;
    std::string shownServer;
    bool scrollToTop = false;
    int cellWidth = 0;
    int minCellWidth = 0;
    int columns = 0;  // 0: not placed yet
    platform::Event<>::Token changedToken = 0;
    platform::Event<std::shared_ptr<TrailEntry>>::Token coverToken = 0;
    platform::Event<std::shared_ptr<TrailEntry>, std::string>::Token refusedToken = 0;
    // Goes with the tab: a refusal that arrives later must not reach it.
    std::shared_ptr<HomeTab*> self;
};

}  // namespace cadro

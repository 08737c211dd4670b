/*
 * Keeps the grid of trail cards in step with the catalog. A catalog change runs Rebuild, which
 * matches cards to trails, works out the order and places the cells; Fill then makes missing cards
 * within a time budget. Tick refreshes the made cards' texts and spends what is left of the
 * frame's budget on more cards. `cards` follows the catalog and `shown` holds indices into it in
 * grid order, so a grid position must go through `shown` to reach its card. Taps lead to a ride, a
 * download or a dialog, depending on the trail's cache state.
 */
#include "ui/HomeTab.h"

#include <QGridLayout>
#include <QPushButton>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "platform/ui/Pieces.h"
#include "trails/TrailEntry.h"
#include "ui/CadroUI.h"
#include "ui/Card.h"
#include "ui/PullToRefresh.h"

namespace cadro {

using namespace platform::ui;

namespace {

// floor(progress × 100); negative when there is no size to measure against.
int PercentOf(float progress) {
    // Rounding down keeps an unfinished download from reading as complete: 0.457 gives 45 and
    // 0.999 gives 99.
    return progress < 0 ? -1 : static_cast<int>(std::floor(static_cast<double>(progress) * 100));
}

// `word`, then " p%" unless p is negative, into `buffer`: no allocation on a frame.
std::string_view WithPercent(char (&buffer)[48], std::string_view word, int percent) {
    // A word is cut at 40 characters, which keeps 8 of the 48 for the space, the digits and the
    // percent sign.
    const std::size_t length = std::min(word.size(), sizeof buffer - 8);
    std::copy_n(word.data(), length, buffer);
    char* end = buffer + length;
    if (percent >= 0) {
        *end++ = ' ';
        // The limit is one short of the buffer's end, so the percent sign always has a place.
        end = std::to_chars(end, buffer + sizeof buffer - 1, percent).ptr;
        *end++ = '%';
    }
    // The view points into the caller's buffer, so it is good only while that buffer lives and is
    // not written again.
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

}  // namespace

HomeTab::HomeTab(Element root, CadroUI& ui)
    : UiPage(root, ui),
      scroll(Find<ScrollView>("scroll")),
      statusRow(Find<Element>("status-row")),
      status(Find<Label>("status")),
      retry(Find<Button>("retry")),
      grid(Find<Element>("trail-grid")),
      self(std::make_shared<HomeTab*>(this)) {
    retry.OnTap([this] { Refresh(); });
    // A property that is not set reads as 0. Raising it to 1 keeps the divisors in ColumnsFor
    // above zero.
    cellWidth = std::max(1, grid.Widget()->property("cellWidth").toInt());
    minCellWidth = std::max(1, grid.Widget()->property("minCellWidth").toInt());
    grid.OnGeometryChanged([this] { FitColumns(); });
    // Fill does nothing while the grid is out of sight, so the cards in view have to be asked for
    // again when it appears.
    watch = new ShownWatch(grid.Widget(), [this] { Fill(-1); });
    pull = std::make_unique<PullToRefresh>(root, scroll, scroll, Find<Label>("pull-hint"), ui, [this] { Refresh(); });

    TrailCatalog& catalog = Trails();
    // These handlers capture the tab, so their tokens are kept for the destructor to unsubscribe.
    changedToken = catalog.Changed.Subscribe([this] { Rebuild(); });
    coverToken = catalog.CoverLoaded.Subscribe([this](std::shared_ptr<TrailEntry> trail) { OnCoverLoaded(trail); });
    refusedToken = catalog.ResumeRefused.Subscribe([this](std::shared_ptr<TrailEntry>, std::string reason) {
        Ui().ShowDialog("Can't continue the download", reason, "", nullptr, false, "");
    });
    // The catalog may hold a list already, and the subscriptions tell only of later changes.
    Rebuild();
}

HomeTab::~HomeTab() {
    TrailCatalog& catalog = Trails();
    catalog.Changed.Unsubscribe(changedToken);
    catalog.CoverLoaded.Unsubscribe(coverToken);
    catalog.ResumeRefused.Unsubscribe(refusedToken);
    // The watch's callback uses this tab, so it must not outlive it. The QPointer is null if the
    // watch has already been destroyed, and deleting null does nothing.
    delete watch.data();
}

int HomeTab::RankOf(CacheState state) {
    switch (state) {
        case CacheState::Cached:
            return 0;
        case CacheState::Downloading:
            return 1;
        case CacheState::Checking:
        case CacheState::Queued:
        case CacheState::Paused:
            return 2;
        case CacheState::NotCached:
            break;
    }
    return 3;
}

// A row of n cells has n - 1 gaps, so one gap is added to the width before dividing. With cells of
// 300, a minimum of 160 and a gap of 10, a width of 360 fits 370 / 310 = 1 full cell but 370 / 170
// = 2 narrow ones, so it gets two columns. A width of 930 gets 940 / 310 = 3.
int HomeTab::ColumnsFor(int width, int cellWidth, int minCellWidth, int gap) {
    return std::max({1, (width + gap) / (cellWidth + gap), std::min(2, (width + gap) / (minCellWidth + gap))});
}

void HomeTab::Rebuild() {
    const TrailCatalog& catalog = Trails();
    // Another server's list has nothing to do with the old order, so the order is dropped and the
    // new list is ranked as if the rider had asked for it.
    if (catalog.Server() != shownServer) {
        shownServer = catalog.Server();
        sortNext = true;
        order.clear();
    }
    // The cards of trails still listed are filled afresh rather than made again: making 200 cards
    // styles a few thousand elements, and a fetch raises two changes. A new trail takes the card
    // of one no longer listed, for the same reason.
    const auto& trails = catalog.Trails();
    std::unordered_set<std::string_view> listed;
    listed.reserve(trails.size());
    for (const auto& trail : trails) listed.insert(trail->Id());
    std::unordered_map<std::string, Card> previous;
    previous.reserve(cards.size());
    std::vector<Card> spare;
    for (Card& card : cards) {
        // A copy, since the card that holds the trail may be moved away just below.
        const std::string id = card.Trail->Id();
        // Only the first card of an id is kept under it. A second one becomes a spare if it is
        // made; a card neither kept nor made is simply dropped, having no widgets to reuse.
        if (listed.contains(id) && !previous.contains(id)) {
            previous.emplace(id, std::move(card));
        } else if (card.Made()) {
            spare.push_back(std::move(card));
        }
    }
    cards.clear();
    cards.reserve(trails.size());
    for (std::size_t i = 0; i < trails.size(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        if (auto kept = previous.find(trails[i]->Id()); kept != previous.end()) {
            cards.push_back(std::move(kept->second));
            // Taken out once used, so a second trail with the same id can't get the moved-from
            // card.
            previous.erase(kept);
            cards.back().Fill(trails[i], index);
        } else if (!spare.empty()) {
            // A spare can change trails because its tap handlers know only its cell, and TapCard
            // looks up the trail at the tap.
            cards.push_back(std::move(spare.back()));
            spare.pop_back();
            cards.back().Fill(trails[i], index);
        } else {
            // Made once in view, or when a frame has time for it.
            cards.push_back(Card::Later(trails[i], index));
        }
        if (cards.back().Made()) UpdateCard(cards.back());
    }
    // Spares nobody took still have their cells in the layout, so they are removed before the new
    // order is placed.
    for (const Card& card : spare) Discard(card);
    unmade = static_cast<std::size_t>(
        std::count_if(cards.begin(), cards.end(), [](const Card& card) { return !card.Made(); }));

    // Both rules end on the catalog's order, so equals keep it.
    std::vector<std::pair<int, std::int32_t>> keys(cards.size());
    // While a fetch runs, or with no cards, sortNext stays set and the ranking waits for a later
    // rebuild.
    const bool rank = sortNext && !catalog.Fetching() && !cards.empty();
    if (rank) {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            keys[i] = {RankOf(catalog.CacheState(*cards[i].Trail)), cards[i].Index};
        }
    } else {
        // The map's keys are views into `order`, which must stay untouched until the keys are
        // worked out; it is cleared only after the sort. Trails not shown before get INT_MAX and
        // so go last. If b, a were shown and the catalog now lists a, b, c, the keys are (1,0),
        // (0,1) and (INT_MAX,2), which gives b, a, c.
        std::unordered_map<std::string_view, int> position;
        position.reserve(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) position.emplace(order[i], static_cast<int>(i));
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const auto at = position.find(cards[i].Trail->Id());
            keys[i] = {at == position.end() ? INT_MAX : at->second, cards[i].Index};
        }
    }
    // The indices are sorted and the cards stay put, so `cards` keeps the catalog's order.
    shown.resize(cards.size());
    for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = i;
    std::sort(shown.begin(), shown.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

    order.clear();
    order.reserve(shown.size());
    for (const std::size_t i : shown) order.push_back(cards[i].Trail->Id());
    columns = 0;
    PlaceCells();
    if (rank) {
        sortNext = false;
        // Now and again on the next frame, once the layout has caught up with the new cells.
        scroll.SetVerticalOffset(0);
        scrollToTop = true;
    }
    ShowStatus();
    // Several rebuilds can fall in one frame, so each gets only what the earlier ones left of the
    // budget. With no budget, -1 makes just the cards in view.
    Fill(budgetMs > 0 ? std::max(0.0, budgetMs - spentMs) : -1);
}

// Makes the card at grid position `at`, which must not be made yet, and needs `columns` above
// zero. The card's texts are set before the cell is shown, and the row's held height is worked out
// again last, when the card counts as made.
void HomeTab::MakeCard(std::size_t at) {
    Card& card = cards[shown[at]];
    card.MakeIn(grid);
    QWidget* cell = card.Cell.Widget();
    // The handlers hold the cell, not the card or its trail: a rebuild moves cards within the
    // vector and may give this cell another trail, while the cell stays the same widget.
    card.Button.OnTap([this, cell] { TapCard(cell, false); });
    card.Name.OnTap([this, cell] { TapCard(cell, false); });
    card.Cache.OnTap([this, cell] { TapCard(cell, true); });
    UpdateCard(card);
    auto* layout = static_cast<QGridLayout*>(grid.Widget()->layout());
    const int row = static_cast<int>(at) / columns;
    layout->addWidget(cell, row, static_cast<int>(at) % columns, Qt::AlignTop);
    cell->show();  // styled now, inside the frame's budget
    --unmade;
    HoldRow(row);
}

void HomeTab::Fill(double spendMs) {
    QWidget* area = grid.Widget();
    // A grid out of sight waits: its cards would be styled again once shown.
    if (unmade == 0 || filling || columns == 0 || !area->isVisible()) return;
    // Showing a new cell can change the grid's geometry, which leads through FitColumns back here.
    // The flag turns that inner call away, so that the walk below is not entered twice.
    filling = true;
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + std::chrono::duration<double, std::milli>(std::max(spendMs, 0.0));
    bool madeOne = false;
    // In budget, or the first of a frame: the view fills a few cards a frame at worst.
    const auto mayMake = [&] { return spendMs < 0 || !madeOne || std::chrono::steady_clock::now() < until; };
    auto* layout = static_cast<QGridLayout*>(area->layout());
    // Rounded up, so a last row that is partly filled counts: 7 cards in 3 columns give 9 / 3 = 3
    // rows.
    const int rows = static_cast<int>((shown.size() + static_cast<std::size_t>(columns) - 1) / columns);
    // Makes the missing cards of the rows that touch fromY to toY, in the grid's own coordinates.
    // `top` runs on through the rows above the range too, as a row the layout has not placed is
    // reckoned from the one before. With a held height of 200 and a spacing of 10, such a row at
    // 420 ends at 619 and the next starts at 630.
    const auto makeRows = [&](int fromY, int toY) {
        int top = 0;
        for (int row = 0; row < rows && unmade > 0; ++row) {
            // The layout's place for a row, unless it lags behind a list just placed (rows far
            // shorter than a card): then as tall as a card, after the row above.
            const QRect cell = row < layout->rowCount() ? layout->cellRect(row, 0) : QRect();
            // A row less than half a card tall is taken for one the layout has not caught up with.
            // Trusting its height would put far too many rows in view.
            const bool placed = cell.isValid() && cell.height() >= heldHeight / 2;
            if (placed) top = cell.top();
            const int bottom = placed ? cell.bottom() : top + heldHeight - 1;
            const int rowTop = top;
            top = bottom + 1 + layout->verticalSpacing();
            if (bottom < fromY) continue;
            if (rowTop > toY) break;
            for (int column = 0; column < columns && mayMake(); ++column) {
                const auto at = static_cast<std::size_t>(row * columns + column);
                // The last row may have fewer cards than columns, and made cards cost nothing
                // here.
                if (at >= shown.size() || cards[shown[at]].Made()) continue;
                MakeCard(at);
                madeOne = true;
            }
        }
    };
    // Nothing of the grid may be inside the scrolled view, and then just the loop below has work.
    if (const QRect inView = Pieces::ShownPart(area); !inView.isEmpty()) {
        makeRows(inView.top(), inView.bottom());
        // Then a card's height each way, so a slow scroll meets made cards.
        if (spendMs >= 0) makeRows(inView.top() - heldHeight, inView.bottom() + heldHeight);
    }
    // Time left over goes to the rest from the top of the grid down. A negative spendMs skips this
    // loop.
    for (std::size_t at = 0; spendMs >= 0 && at < shown.size() && unmade > 0 && mayMake(); ++at) {
        if (cards[shown[at]].Made()) continue;
        MakeCard(at);
        madeOne = true;
    }
    // Added up rather than set, since rebuilds, resizes and the tick can each fill in the same
    // frame. Tick sets it back to zero.
    spentMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    filling = false;
}

// Works out how tall a card is at the present column width. With a grid 380 wide, two columns and
// a gap of 10, a cell is (380 - 10) / 2 = 185 wide and its cover 104 high; with the fallback of 80
// for the parts below, that makes 184.
int HomeTab::PlaceHeight() const {
    auto* layout = static_cast<QGridLayout*>(grid.Widget()->layout());
    const int gap = layout->horizontalSpacing();
    const int width = columns > 0 ? (grid.Widget()->width() - gap * (columns - 1)) / columns : 0;
    // A made card's parts below its cover, under the cover this width gives.
    int below = 0;
    for (const std::size_t i : shown) {
        const Card& card = cards[i];
        // A card that is not laid out or is hidden has no height to go by, so the first one that
        // has is measured.
        if (!card.Made() || card.Cell.Widget()->height() <= 0 || card.Cell.Widget()->isHidden()) continue;
        below = card.Cell.Widget()->height() - card.Button.Widget()->height();
        break;
    }
    if (below <= 0) below = 2 * 8 + 44 + 20;  // the title row and one line of details
    return Card::CoverHeight(std::max(width, 0)) + below;
}

void HomeTab::HoldPlaces() {
    auto* layout = static_cast<QGridLayout*>(grid.Widget()->layout());
    heldHeight = PlaceHeight();
    const int rows =
        columns > 0 ? static_cast<int>((shown.size() + static_cast<std::size_t>(columns) - 1) / columns) : 0;
    // Rows the grid no longer uses would keep their minimum height and leave blank space at the
    // bottom, so theirs is cleared.
    for (int row = rows; row < heldRows; ++row) layout->setRowMinimumHeight(row, 0);
    for (int row = 0; row < rows; ++row) HoldRow(row);
    heldRows = rows;
}

// Sets the row's minimum height by how many of its cards are made. With a held height of 184 and a
// spacing of 10, a row with none made holds 194, one partly made holds 184, and a complete one
// holds 0, so that its cells alone decide. It runs after each card made, as that can move a row
// from one case to the next.
void HomeTab::HoldRow(int row) {
    auto* layout = static_cast<QGridLayout*>(grid.Widget()->layout());
    int made = 0;
    int cells = 0;
    for (int column = 0; column < columns; ++column) {
        const auto at = static_cast<std::size_t>(row * columns + column);
        if (at >= shown.size()) break;
        ++cells;
        made += cards[shown[at]].Made() ? 1 : 0;
    }
    // A row with no cell at all gets no spacing from the layout: it holds that too.
    const int wanted = made == cells ? 0 : made == 0 ? heldHeight + layout->verticalSpacing() : heldHeight;
    if (layout->rowMinimumHeight(row) != wanted) layout->setRowMinimumHeight(row, wanted);
}

// Finds the card by its cell at the moment of the tap, so it acts on the trail the cell shows now.
// A cell that no card holds any longer does nothing.
void HomeTab::TapCard(const QWidget* cell, bool cacheButton) {
    for (const Card& card : cards) {
        if (card.Cell.Widget() != cell) continue;
        // A copy: the tap may rebuild the cards.
        const std::shared_ptr<TrailEntry> trail = card.Trail;
        if (cacheButton) {
            OnCacheButton(trail);
        } else {
            Ride(trail);
        }
        // The loop must not go on after the tap, as `cards` may have been rebuilt under it.
        return;
    }
}

void HomeTab::Discard(const Card& card) {
    if (!card.Made()) return;
    QWidget* cell = card.Cell.Widget();
    // Deletion comes later, so the cell leaves the layout at once to free its place for another
    // card.
    static_cast<QGridLayout*>(grid.Widget()->layout())->removeWidget(cell);
    cell->hide();
    // Later: the cell may be inside its own tap. Not taken out of the window first: that walks
    // the window's whole focus chain, for each cell.
    cell->deleteLater();
}

// Runs on every change of the grid's geometry. Cells are placed again only when the column count
// changes; a width that merely alters the card height needs just the rows' heights updated. Fill
// follows in either case, because a resize can bring other rows into view.
void HomeTab::FitColumns() {
    auto* layout = static_cast<QGridLayout*>(grid.Widget()->layout());
    const int wanted = ColumnsFor(grid.Widget()->width(), cellWidth, minCellWidth, layout->horizontalSpacing());
    if (wanted != columns) {
        PlaceCells();
    } else if (PlaceHeight() != heldHeight) {
        HoldPlaces();
    }
    Fill(-1);
}

void HomeTab::PlaceCells() {
    auto* layout = static_cast<QGridLayout*>(grid.Widget()->layout());
    const int wanted = ColumnsFor(grid.Widget()->width(), cellWidth, minCellWidth, layout->horizontalSpacing());
    for (const Card& card : cards) {
        // All the made cells come out before any goes back, so no cell is left at its old row and
        // column.
        if (card.Made()) layout->removeWidget(card.Cell.Widget());
    }
    // Covers the old columns as well as the new: going from 3 to 2 sets the third one's stretch to
    // 0, so the empty column takes no share of the width.
    for (int c = 0; c < std::max(wanted, columns); ++c) layout->setColumnStretch(c, c < wanted ? 1 : 0);
    columns = wanted;
    for (std::size_t at = 0; at < shown.size(); ++at) {
        if (!cards[shown[at]].Made()) continue;
        QWidget* cell = cards[shown[at]].Cell.Widget();
        const int i = static_cast<int>(at);
        // Positions count over made and unmade cards alike, so an unmade one leaves its place
        // open. With 2 columns, position 5 is row 2, column 1.
        layout->addWidget(cell, i / columns, i % columns, Qt::AlignTop);
        if (cell->isHidden()) cell->show();
    }
    HoldPlaces();
}

void HomeTab::ShowStatus() {
    const TrailCatalog& catalog = Trails();
    const auto state = catalog.State();
    std::string text;
    // A running fetch goes before the state the last one left. With trails on show it is mentioned
    // only while a ranking is due, so other fetches pass without a message.
    if (catalog.Fetching()) {
        if (catalog.Trails().empty()) {
            text = "Loading trails...";
        } else if (sortNext) {
            text = "Refreshing...";
        }
    } else if (state == TrailCatalog::LoadState::Saved) {
        text = "Offline: showing the saved trails from " + catalog.Server() + ".";
    } else if (state == TrailCatalog::LoadState::Failed) {
        text = "Couldn't load the trails from " + catalog.Server() + ". Check the connection.";
    }
    statusRow.SetVisible(!text.empty());
    status.SetText(text);
    retry.SetVisible(!catalog.Fetching() &&
                     (state == TrailCatalog::LoadState::Saved || state == TrailCatalog::LoadState::Failed));
}

void HomeTab::Refresh() {
    // Set before the catalog is asked, so that a rebuild raised by the refresh already finds it.
    sortNext = true;
    Trails().Refresh();
    ShowStatus();
}

void HomeTab::OnCoverLoaded(const std::shared_ptr<TrailEntry>& trail) {
    for (const Card& card : cards) {
        // Compares the entry itself, not its id: a cover for an entry that has since been replaced
        // finds no card.
        if (card.Trail == trail) card.SetCover(trail->Cover);  // a card not made yet has none
    }
}

void HomeTab::Tick(float) {
    pull->Tick();
    for (const Card& card : cards) {
        if (card.Made()) UpdateCard(card);
    }
    // What this frame's rebuilds spent counts against its budget.
    if (budgetMs > 0) Fill(std::max(0.0, budgetMs - spentMs));
    // Cleared after the fill, so rebuilds that come between ticks count against the next one.
    spentMs = 0;
    if (scrollToTop) {
        scrollToTop = false;
        scroll.SetVerticalOffset(0);
    }
}

// Needs a made card. It runs for each of them every tick, so download progress shows without an
// event, and the cover is fitted again after a change of width. A state that sets no word hides
// the status label.
void HomeTab::UpdateCard(const Card& card) const {
    card.FitCover();
    const TrailCatalog& catalog = Trails();
    const CacheState state = catalog.CacheState(*card.Trail);
    std::string_view word;
    bool percent = false;
    const char* button = "Download";
    switch (state) {
        case CacheState::NotCached:
            break;
        case CacheState::Checking:
            word = "Checking space...";
            break;
        case CacheState::Queued:
            word = "Queued";
            percent = true;
            button = "Cancel";
            break;
        case CacheState::Downloading:
            word = "Downloading";
            percent = true;
            button = "Cancel";
            break;
        case CacheState::Paused:
            word = "Paused";
            percent = true;
            break;
        case CacheState::Cached:
            word = "Downloaded";
            button = "Purge";
            break;
    }
    char buffer[48];
    // Progress is asked for only in the states that show it; -1 leaves the percentage out, as does
    // a progress with no known size.
    card.Status.SetText(WithPercent(buffer, word, percent ? PercentOf(catalog.Progress(*card.Trail)) : -1));
    card.Status.SetVisible(!word.empty());
    card.Status.EnableClass("trail-status--done", state == CacheState::Cached);
    card.Cache.SetText(button);
    card.Cache.EnableClass("cache-btn--danger", state == CacheState::Cached);
    // While space is being checked the button still reads "Download" but can't be pressed.
    card.Cache.SetEnabled(state != CacheState::Checking);
}

bool HomeTab::TapsBlocked() const { return pull->TapsBlocked(); }

std::string HomeTab::NameOf(const TrailEntry& trail) const { return trail.Name().value_or(trail.Id()); }

TrailCatalog::Refused HomeTab::RefusedDialog() const {
    // Holds the tab weakly: `self` is released with the tab, the lock then fails, and a late
    // refusal is dropped.
    return [tab = std::weak_ptr<HomeTab*>(self)](const std::string& reason) {
        if (const auto alive = tab.lock()) (*alive)->Ui().ShowDialog("Can't download", reason, "", nullptr, false, "");
    };
}

void HomeTab::Download(const std::shared_ptr<TrailEntry>& trail) { Trails().Download(trail, RefusedDialog()); }

// A cached trail starts at once. One that is being checked, queued or downloaded gets a progress
// message, and in the other states the rider is offered the download. Taps count for nothing while
// the pull gesture blocks them.
void HomeTab::Ride(const std::shared_ptr<TrailEntry>& trail) {
    if (TapsBlocked()) return;
    if (trail->IsCached()) {
        Ui().StartRide(trail);
        return;
    }
    const CacheState state = Trails().CacheState(*trail);
    const std::string named = NameOf(*trail) + " (" + trail->BestLabel + ")";
    if (state != CacheState::Checking && state != CacheState::Queued && state != CacheState::Downloading) {
        Ui().ShowDialog("Download it first",
                        "Trails play from this phone. Download " + named + " first, then tap it to ride.", "Download",
                        [this, trail] { Download(trail); }, false, "Not now");
        return;
    }
    const int percent = PercentOf(Trails().Progress(*trail));
    std::string message = named + " can be ridden once its download finishes";
    // A progress of 0.45 ends the message with ": 45% so far."; with no known size it ends with a
    // full stop.
    message += percent < 0 ? "." : ": " + std::to_string(percent) + "% so far.";
    Ui().ShowDialog("Still downloading", message, "", nullptr, false, "");
}

// Downloading starts or resumes without a question, while cancelling and purging delete data and
// so ask first. The state is read at the tap, not taken from the button's text.
void HomeTab::OnCacheButton(const std::shared_ptr<TrailEntry>& trail) {
    if (TapsBlocked()) return;
    switch (Trails().CacheState(*trail)) {
        case CacheState::NotCached:
        case CacheState::Paused:
            Download(trail);
            break;
        case CacheState::Checking:
            break;
        case CacheState::Queued:
        case CacheState::Downloading:
            Ui().ShowDialog("Cancel the download?", NameOf(*trail) + ": what's downloaded so far is deleted.",
                            "Cancel download", [this, trail] { Trails().CancelDownload(*trail); }, true, "Keep");
            break;
        case CacheState::Cached:
            Ui().ShowDialog("Purge the video?",
                            NameOf(*trail) + " (" + trail->BestLabel +
                                ") is deleted from this phone. Rides stream it until it's downloaded again.",
                            "Purge", [this, trail] { Trails().Purge(*trail); }, true, "Keep");
            break;
    }
}

}  // namespace cadro

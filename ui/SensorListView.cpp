/*
 * Keeps the rows for one kind of sensor in step with what BleSensors reports. Each Tick builds the
 * wanted order, lets Arrange move rows when WantsReorder agrees, and then has Fill update the
 * shown rows in place. A row is made once for each id and parked in a separate widget while
 * unwanted, so its labels and tap handler can be used again. Taps go the other way: they pair a
 * sensor, or ask before forgetting the paired one. The static text methods depend only on their
 * arguments.
 */
#include "ui/SensorListView.h"

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/ui/Pieces.h"
#include "ride/TrainerInput.h"
#include "ui/CadroUI.h"

namespace cadro {

using namespace platform::ui;

namespace {

enum class Strength { Strong, Good, Weak };

// Signal strength is negative and stronger toward 0: -60 is strong, -61 good, -75 still good and
// -76 weak.
Strength StrengthOf(const BleDevice& device) {
    if (device.Rssi >= -60) return Strength::Strong;
    if (device.Rssi >= -75) return Strength::Good;
    return Strength::Weak;
}

// The number picks a text from the arrays below, so their order must follow the enum's.
std::size_t Index(Strength strength) { return static_cast<std::size_t>(strength); }

// The details are whole literals, so that a frame that shows them allocates nothing.
constexpr const char* SignalWords[] = {"strong signal", "good signal", "weak signal"};
constexpr const char* TapToPair[] = {"strong signal \u00B7 tap to pair", "good signal \u00B7 tap to pair",
                                     "weak signal \u00B7 tap to pair"};
constexpr const char* PairedConnected[] = {"Paired \u00B7 connected \u00B7 strong signal",
                                           "Paired \u00B7 connected \u00B7 good signal",
                                           "Paired \u00B7 connected \u00B7 weak signal"};
constexpr const char* PairedConnecting = "Paired \u00B7 connecting...";
constexpr const char* PairedNotNearby = "Paired \u00B7 not nearby";
constexpr const char* PairedConnectedUnseen = "Paired \u00B7 connected";

std::string_view NameOf(const BleDevice& device) {
    return device.Name.empty() ? BleDevice::UnnamedSensor : std::string_view(device.Name);
}

template <typename... Args>
std::string_view Print(SensorListView::TextBuffer& buffer, const char* format, Args... args) {
    const int written = std::snprintf(buffer.data(), buffer.size(), format, args...);
    // A text too long for the buffer is cut, and an error gives an empty one. The view is good
    // only as long as the buffer.
    return {buffer.data(), static_cast<std::size_t>(std::clamp(written, 0, static_cast<int>(buffer.size()) - 1))};
}

double Now() { return platform::Services::GetHost().Realtime(); }

}  // namespace

SensorListView::SensorListView(Element container, SensorKind kind, BleSensors& sensors, TrainerInput& trainer,
                               CadroUI& ui)
    : container(container),
      sensors(sensors),
      trainer(trainer),
      ui(ui),
      kind(kind),
      empty(new QLabel),
      parked(std::make_unique<QWidget>()) {
    // The note starts out in the container, matching the empty order the list begins with; Arrange
    // parks it once there are rows.
    empty.AddClass("note");
    container.Append(empty);
}

SensorListView::~SensorListView() = default;

// --- Texts ---

std::string_view SensorListView::StatusText(BleSensors::Status status) {
    using Status = BleSensors::Status;
    switch (status) {
        case Status::Starting:
            return "Starting Bluetooth...";
        case Status::NeedsPermission:
            return "cadro needs the Bluetooth permission to find sensors.";
        case Status::Off:
            return "Bluetooth is off. Turn it on to find sensors.";
        case Status::Unauthorized:
            return "Bluetooth is not allowed for cadro: turn it on in Settings > cadro.";
        case Status::Unsupported:
            return "This phone has no Bluetooth LE.";
        // In these states Bluetooth itself needs no explanation, so the text is empty; Tick has
        // its own notes for Idle and Scanning.
        case Status::Idle:
        case Status::Scanning:
        case Status::Ready:
            break;
    }
    return {};
}

std::string_view SensorListView::LinkText(BleSensors::Link link) {
    using Link = BleSensors::Link;
    switch (link) {
        case Link::Waiting:
            return "not nearby";
        case Link::Connecting:
            return "connecting...";
        case Link::Connected:
            return "connected";
        case Link::GaveUp:
            return "not found";
        case Link::None:
            break;
    }
    return {};
}

std::string_view SensorListView::Signal(const BleDevice* device) {
    return device ? SignalWords[Index(StrengthOf(*device))] : std::string_view();
}

std::string_view SensorListView::Reading(SensorKind kind, const BleSensors& sensors, const TrainerInput& trainer,
                                         TextBuffer& buffer) {
    if (kind == SensorKind::HeartRate) {
        const int bpm = sensors.HeartRate();
        return bpm > 0 ? Print(buffer, "%d bpm", bpm) : std::string_view("-- bpm");
    }
    // Without live data the trainer shows dashes, so an old power value is not taken for a current
    // one.
    if (!sensors.TrainerLive()) return "-- W";
    // A negative cadence leaves the rpm out, while 0 is shown. 82.5 reads as 82 rpm and 83.5 as
    // 84.
    const float cadence = sensors.Cadence();
    // The default rounding mode takes halves to the even neighbour.
    if (cadence >= 0) return Print(buffer, "%d W \u00B7 %ld rpm", trainer.Power(), std::lrint(cadence));
    return Print(buffer, "%d W", trainer.Power());
}

bool SensorListView::PairedSummary(SensorKind kind, const BleSensors& sensors, const TrainerInput& trainer,
                                   std::string_view name, std::string& into) {
    // The caller's string is emptied first, so it is empty when the result is false for no paired
    // sensor.
    into.clear();
    const BleSensors::Link link = sensors.PairedLink(kind);
    if (link == BleSensors::Link::None) return false;
    into.append(name).append(" \u00B7 ").append(LinkText(link));
    if (link == BleSensors::Link::Connected) {
        TextBuffer buffer;
        // Reading may return a view into the local buffer; append copies it before the buffer
        // goes.
        into.append(" \u00B7 ").append(Reading(kind, sensors, trainer, buffer));
    }
    return true;
}

// --- Each frame ---

void SensorListView::Tick() {
    sensors.List(kind, list);
    const std::string& paired = sensors.CurrentPairedId(kind);
    // The name is looked up only when the paired id changes, not in each frame.
    if (paired != pairedId) {
        pairedId = paired;
        pairedName = BleSensors::PairedName(kind);
    }

    wanted.clear();
    // A paired sensor missing from the scan goes first. With P paired, a list of A, B gives P, A,
    // B, while A, P, B stays as it is and P is not added twice.
    if (!pairedId.empty() && !Seen(pairedId)) wanted.emplace_back(pairedId);
    for (const BleDevice* device : list) wanted.emplace_back(device->Id);

    const double now = Now();
    if (WantsReorder(now)) {
        // Set even if the order turns out the same, so the next comparison also waits its turn.
        nextReorder = now + ReorderSeconds;
        if (!std::equal(wanted.begin(), wanted.end(), shownOrder.begin(), shownOrder.end())) Arrange();
    }

    // shownRows and shownOrder run in parallel: the same index means the same sensor. Filling
    // happens in each frame, whether or not rows have moved.
    for (std::size_t i = 0; i < shownOrder.size(); ++i) {
        Fill(*shownRows[i], Seen(shownOrder[i]), shownOrder[i] == pairedId);
    }

    if (shownOrder.empty()) {
        const BleSensors::Status status = sensors.State();
        std::string_view note;
        if (status == BleSensors::Status::Idle) {
            note = "Not searching.";
        } else if (status == BleSensors::Status::Scanning) {
            note = kind == SensorKind::Trainer ? "Looking for trainers..." : "Looking for heart rate monitors...";
        }
        empty.SetText(note);
    }
}

bool SensorListView::WantsReorder(double now) const {
    // A sensor that came or went is handled at once; a mere change of order waits for nextReorder,
    // so rows do not jump about under a finger.
    if (wanted.size() != shownOrder.size()) return true;
    for (std::string_view id : wanted) {
        if (std::find(shownOrder.begin(), shownOrder.end(), id) == shownOrder.end()) return true;
    }
    return now >= nextReorder;
}

void SensorListView::Arrange() {
    // Each wanted row goes to the end in turn; what was shown and is no longer wanted is left at
    // the front and parked, its row kept for the sensor's return.
    std::vector<Row*> before = std::move(shownRows);
    // A vector that was moved from has no promised content, so it is cleared before use.
    shownRows.clear();
    shownOrder.clear();
    for (std::string_view id : wanted) {
        Row& row = RowFor(id);
        container.Append(row.button);
        shownRows.push_back(&row);
        shownOrder.emplace_back(id);
    }
    const Element parking(parked.get());
    for (const Row* row : before) {
        // Each id has one Row, so comparing addresses is enough to tell which rows are no longer
        // wanted.
        if (std::find(shownRows.begin(), shownRows.end(), row) == shownRows.end()) parking.Append(row->button);
    }
    if (shownOrder.empty()) {
        container.Append(empty);
    } else {
        parking.Append(empty);
    }
}

SensorListView::Row& SensorListView::RowFor(std::string_view id) {
    if (auto found = rows.find(id); found != rows.end()) return found->second;
    Row row;
    row.button = Pieces::SensorRow("", "", "");
    // The labels are found by their class and kept in the row, so later frames need no search.
    for (QLabel* label : row.button.Widget()->findChildren<QLabel*>()) {
        const Label handle(label);
        if (handle.HasClass("sensor-name")) row.name = handle;
        if (handle.HasClass("sensor-detail")) row.detail = handle;
        if (handle.HasClass("sensor-value")) row.value = handle;
    }
    // The handler owns a copy of the id, since the view it came from may not last until a tap.
    row.button.OnTap([this, tapped = std::string(id)] { OnTap(tapped); });
    // shownRows keeps pointers to these rows, so the map must leave its elements in place as it
    // grows.
    return rows.emplace(std::string(id), row).first->second;
}

void SensorListView::Fill(Row& row, const BleDevice* device, bool paired) {
    std::string_view detail;
    // Only the paired sensor can be without a device here, because the other wanted ids come from
    // the list itself.
    if (!device) {
        // Many sensors stop advertising once connected: a link without a scan is no absence.
        const BleDevice* record = sensors.Device(pairedId);
        detail = record && record->Connected ? PairedConnectedUnseen : PairedNotNearby;
    } else if (!paired) {
        detail = TapToPair[Index(StrengthOf(*device))];
    } else if (device->Connected) {
        detail = PairedConnected[Index(StrengthOf(*device))];
    } else {
        detail = PairedConnecting;
    }
    TextBuffer buffer;
    const std::string_view name = device ? NameOf(*device) : std::string_view(pairedName);
    const std::string_view value = paired ? Reading(kind, sensors, trainer, buffer) : std::string_view();
    if (name != row.shownName) {
        row.name.SetText(name);
        row.shownName.assign(name);
    }
    // The details are fixed literals, so the address alone tells whether the text changed.
    if (detail.data() != row.shownDetail.data()) {
        row.detail.SetText(detail);
        row.shownDetail = detail;
    }
    // A reading can sit in the local buffer, so unlike the detail it is compared and kept by its
    // characters.
    if (value != row.shownValue) {
        row.value.SetText(value);
        row.shownValue.assign(value);
    }
    if (paired != row.shownPaired) {
        row.button.EnableClass("sensor-row--paired", paired);
        row.shownPaired = paired;
    }
}

// Looks only in the list last fetched; null means the sensor is not in it.
const BleDevice* SensorListView::Seen(std::string_view id) const {
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const BleDevice* device) { return device->Id == id; });
    return found == list.end() ? nullptr : *found;
}

// --- Taps ---

void SensorListView::OnTap(const std::string& id) {
    // The paired sensor is not paired again: the tap opens a question, and Forget runs only from
    // the dialog's action.
    if (!id.empty() && id == sensors.CurrentPairedId(kind)) {
        const SensorKind forgotten = kind;
        ui.ShowDialog("Forget " + BleSensors::PairedName(kind) + "?",
                      "cadro stops connecting to it. Tap another sensor to pair that one instead.", "Forget",
                      [this, forgotten] { sensors.Forget(forgotten); }, true, "Keep");
        return;
    }
    // Fetched again so that the tap works on current devices. If the sensor is gone by now, Seen
    // gives null and nothing is paired.
    sensors.List(kind, list);
    if (const BleDevice* device = Seen(id)) sensors.Pair(kind, *device);
}

}  // namespace cadro

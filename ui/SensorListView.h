#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ui/Element.h"
#include "sensors/BleSensors.h"

class QWidget;

namespace cadro {

class CadroUI;
class TrainerInput;

// The sensors of one kind in a container its owner gives it: one row per sensor the manager has
// seen, the paired one first (also when it is not nearby), each with its signal or link and, for
// the paired one, its live reading. A tap pairs a sensor; a tap on the paired one offers to forget
// it. The rows follow the manager's order, but a change of order alone shows at most once a
// second, so that rows do not jump under the rider's finger as signals flicker; a sensor found or
// lost shows at once. Main thread only.
class SensorListView {
public:
    static constexpr double ReorderSeconds = 1;

    SensorListView(platform::ui::Element container, SensorKind kind, BleSensors& sensors, TrainerInput& trainer,
                   CadroUI& ui);
    ~SensorListView();
    SensorListView(const SensorListView&) = delete;
    SensorListView& operator=(const SensorListView&) = delete;

    // Once per frame while shown; allocates nothing while nothing changes.
    void Tick();
    void OnTap(const std::string& id);

    // The device ids in the order shown.
    const std::vector<std::string>& ShownOrder() const { return shownOrder; }
    // The paired sensor's stored name as of the last tick (empty when none).
    const std::string& PairedName() const { return pairedName; }

    // Texts. Those that vary are written into `buffer` and returned as a view of it.
    using TextBuffer = std::array<char, 48>;
    // Empty when there is nothing to say.
    static std::string_view StatusText(BleSensors::Status status);
    static std::string_view LinkText(BleSensors::Link link);
    // Empty without a device.
    static std::string_view Signal(const BleDevice* device);
    static std::string_view Reading(SensorKind kind, const BleSensors& sensors, const TrainerInput& trainer,
                                    TextBuffer& buffer);
    // `name` + " · " + the link [+ " · " + the reading] into `into`; false (and `into` empty)
    // when nothing is paired.
    static bool PairedSummary(SensorKind kind, const BleSensors& sensors, const TrainerInput& trainer,
                              std::string_view name, std::string& into);

private:
    struct Row {
        platform::ui::Button button;
        platform::ui::Label name;
        platform::ui::Label detail;
        platform::ui::Label value;
        // What the labels show, compared here first: far cheaper than asking the labels.
        std::string shownName;
        std::string_view shownDetail;  // always one of the literal details
        std::string shownValue;
        bool shownPaired = false;
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    Row& RowFor(std::string_view id);
    bool WantsReorder(double now) const;
    void Arrange();
    void Fill(Row& row, const BleDevice* device, bool paired);
    const BleDevice* Seen(std::string_view id) const;

    platform::ui::Element container;
    BleSensors& sensors;
    TrainerInput& trainer;
    CadroUI& ui;
    const SensorKind kind;
    std::unordered_map<std::string, Row, StringHash, std::equal_to<>> rows;
    std::vector<std::string> shownOrder;
    std::vector<Row*> shownRows;  // parallel to shownOrder
    platform::ui::Label empty;
    double nextReorder = 0;

    // Out of the tree, the rows of sensors not listed now wait here to be shown again.
    std::unique_ptr<QWidget> parked;
    // Reused every frame.
    std::vector<const BleDevice*> list;
    std::vector<std::string_view> wanted;
    std::string pairedId;
    std::string pairedName;
};

}  // namespace cadro

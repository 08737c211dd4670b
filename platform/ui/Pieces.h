#pragma once

#include <string_view>

#include "platform/ui/Element.h"

namespace platform::ui {

// The rows the pages build in code, each with the inner margins a style sheet cannot give (a
// button's size and padding do not reach a layout inside it). Not yet in any tree: append them
// to their list. Names and details end in "..." when too long. Main thread only.
struct Pieces {
    // List rows and choices keep 16 left and right.
    static constexpr int RowPadding = 16;
    // Sensor rows keep 12 left and right and 12 between their text and their value.
    static constexpr int SensorPadding = 12;
    static constexpr int Inside = 8;

    // A list row ("list-row") with its name ("list-name") and, unless empty, a code chip on the
    // right ("list-code").
    static Button ListRow(std::string_view name, std::string_view code);
    // A music choice ("choice") with its name ("choice-name").
    static Button Choice(std::string_view name);
    // A sensor row ("sensor-row"): name ("sensor-name") over detail ("sensor-detail") on the
    // left ("sensor-text"), the value right ("sensor-value").
    static Button SensorRow(std::string_view name, std::string_view detail, std::string_view value);
};

}  // namespace platform::ui

#pragma once

#include <string_view>

#include "platform/ui/Element.h"

namespace platform::ui {

// The pieces of a modal dialog, built the one way the shell shows them and the design checks
// measure them: a backdrop ("dialog-backdrop") over the whole panel holding a centred box
// ("dialog", 320 wide) with its title ("dialog-title") and message ("dialog-message"). The box
// keeps 16 inside and 12 between its blocks, buttons 8 apart. Main thread only.
class Dialog {
public:
    static constexpr int Width = 320;
    static constexpr int Padding = 16;
    static constexpr int Gap = 12;
    static constexpr int ButtonGap = 8;

    enum class Look {
        Primary,    // the confirm button
        Secondary,  // dismiss and "Cancel"
        Plain,      // an action of a list
        Red,        // a destructive confirm or action
    };

    // A backdrop, not yet in any tree, with the box, the title and, unless empty, the message.
    Dialog(std::string_view title, std::string_view message);

    Element Backdrop() const { return backdrop; }
    Element Box() const { return box; }

    // The button row of a confirmation or message ("dialog-buttons"): buttons right-aligned.
    static Element AddButtonRow(const Element& box);
    // The button column of an action list ("dialog-actions"): full-width buttons stacked.
    static Element AddActionColumn(const Element& box);
    // A button ("btn", "dialog-btn" and the look's class) at the end of a row or column.
    static Button AddButton(const Element& container, std::string_view text, Look look);

private:
    Element backdrop;
    Element box;
};

}  // namespace platform::ui

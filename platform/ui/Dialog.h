#pragma once

#include <string_view>

#include "platform/ui/Element.h"

namespace platform::ui {

// The pieces of a modal dialog, built the one way the shell shows them and the design checks
// measure them: a backdrop ("dialog-backdrop") over the whole panel holding a centred box
// ("dialog", 320 wide) with its title ("dialog-title") and message ("dialog-message"). The box
// keeps 16 inside and 12 between its blocks, buttons 8 apart. Main thread only.
//
// A shown dialog holds the keyboard of its window until it closes: its box takes the focus, keys
// meant for anything under it go nowhere, and focus that moves out (Tab past its last button, a
// page focusing a field) comes back to it. When it closes, the focus goes back to the dialog under
// it, if any, else to what had it before.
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

    // Takes a dialog's backdrop out of its tree and deletes it soon after, so that a button of
    // its own may close it from its tap.
    static void Close(const Element& backdrop);
    // Closes every dialog open on `root` (the panel's root); how many there were.
    static int CloseAll(const Element& root);

private:
    Element backdrop;
    Element box;
};

}  // namespace platform::ui

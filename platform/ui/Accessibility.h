#pragma once

namespace platform::ui {

// Gives screen readers a name for buttons that carry no text of their own: list rows, sensor rows
// and cards are buttons drawn with labels inside, and Qt would announce them as "button". Such a
// button is read by the texts of its shown labels, in order. A label with an "accessibleCaption"
// property is read after its caption. Call once, after the application exists and before its
// first window is shown.
void InstallAccessibleRows();

}  // namespace platform::ui

/*
 * Answers the back key during a ride by showing the main screen and reporting the key as used.
 */
#include "ui/RideScreen.h"

#include "ui/CadroUI.h"

namespace cadro {

bool RideScreen::OnBack() {
    Ui().ShowMain();
    return true;
}

}  // namespace cadro

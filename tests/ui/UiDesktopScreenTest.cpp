#include <gtest/gtest.h>

#include <QWidget>

#include "UiTestSupport.h"
#include "platform/desktop/DesktopScreen.h"

namespace {

using platform::Orientation;

// The desktop window is the phone: forcing landscape turns an upright window, allowing portrait
// again gives the rider's shape back, and a window the rider reshaped meanwhile is left alone.
TEST(UiDesktopScreen, TheWindowTurnsForARideAndBack) {
    cadro::testing::EnsureApplication();
    QWidget window;
    window.resize(450, 800);
    platform::desktop::DesktopScreen screen;
    screen.SetWindow(&window);
    EXPECT_EQ(screen.Width(), 450);
    EXPECT_EQ(screen.Height(), 800);
    const platform::SafeArea whole{0, 0, 450, 800};
    EXPECT_EQ(screen.GetSafeArea(), whole);

    screen.SetAutoRotation(false, false, true, true);
    screen.SetOrientation(Orientation::LandscapeLeft);
    EXPECT_EQ(window.size(), QSize(800, 450));
    screen.SetOrientation(Orientation::AutoRotation);  // portrait still not allowed
    EXPECT_EQ(window.size(), QSize(800, 450));
    screen.SetAutoRotation(true, true, true, true);
    screen.SetOrientation(Orientation::AutoRotation);
    EXPECT_EQ(window.size(), QSize(450, 800));

    // Already landscape: nothing turns, nothing is given back.
    window.resize(1000, 600);
    screen.SetOrientation(Orientation::LandscapeLeft);
    EXPECT_EQ(window.size(), QSize(1000, 600));
    screen.SetOrientation(Orientation::AutoRotation);
    EXPECT_EQ(window.size(), QSize(1000, 600));

    // Reshaped during the ride: the rider's new shape stays.
    window.resize(450, 800);
    screen.SetOrientation(Orientation::LandscapeLeft);
    window.resize(900, 500);
    screen.SetOrientation(Orientation::AutoRotation);
    EXPECT_EQ(window.size(), QSize(900, 500));

    // Without a window the screen is the default phone.
    platform::desktop::DesktopScreen headless;
    EXPECT_EQ(headless.Width(), 450);
    EXPECT_EQ(headless.Height(), 800);
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QTest>
#include <QWidget>
#include <chrono>

#include "UiTestSupport.h"
#include "platform/desktop/DesktopScreen.h"
#include "platform/desktop/FrameDriver.h"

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

// The start-up figure is taken when the first frame is out: not when the window is made, nor again
// with later frames.
TEST(UiDesktopScreen, SaysOnceWhenTheWindowsFirstFrameIsDrawn) {
    cadro::testing::EnsureApplication();
    QLabel window("first");
    window.resize(200, 100);
    platform::desktop::DesktopScreen screen;
    screen.SetWindow(&window);
    int drawn = 0;
    bool paintedBefore = false;
    screen.OnFirstDrawn([&] {
        ++drawn;
        paintedBefore = window.windowHandle() && window.windowHandle()->isExposed();
    });
    QCoreApplication::processEvents();
    EXPECT_EQ(drawn, 0);
    window.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return drawn > 0; }));
    EXPECT_TRUE(paintedBefore);
    window.hide();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.repaint();
    QCoreApplication::processEvents();
    EXPECT_EQ(drawn, 1);
}

// From the kernel's start of the process, not from main: a process started a moment ago has run
// for no more than a moment, and this one for at least the CPU time its thread has used.
TEST(UiDesktopScreen, TheProcessesRunningTimeCountsFromItsStart) {
    using std::chrono::milliseconds;
    timespec cpu{};
    ASSERT_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu), 0);
    const auto used = milliseconds(cpu.tv_sec * 1000 + cpu.tv_nsec / 1000000);
    const auto ran = platform::desktop::FrameDriver::SinceProcessStart();
    ASSERT_TRUE(ran);
    EXPECT_GE(*ran, used);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto young = platform::desktop::FrameDriver::SinceProcessStart();
        const long long figure = young ? young->count() : -1;
        _exit(write(pipe_ends[1], &figure, sizeof figure) == sizeof figure ? 0 : 1);
    }
    close(pipe_ends[1]);
    long long figure = -2;
    EXPECT_EQ(read(pipe_ends[0], &figure, sizeof figure), static_cast<ssize_t>(sizeof figure));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_GE(figure, 0);
    EXPECT_LT(figure, 1000);
}

}  // namespace

// The yardstick for the app's start-up figures: a bare Qt Widgets app with one label and a 60 Hz
// timer, timed the way the app times itself (scripts/startup-time.sh runs both).
// `cadro_bare_qt [--headless] [--seconds N]`.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/desktop/DesktopScreen.h"
#include "platform/desktop/FrameDriver.h"

namespace {
void Report(const char* what) {
    const auto ran = platform::desktop::FrameDriver::SinceProcessStart().value_or(std::chrono::milliseconds(-1));
    std::fprintf(stderr, "bare: %s %lld ms after launch\n", what, static_cast<long long>(ran.count()));
}
}  // namespace

int main(int argc, char** argv) {
    bool headless = false;
    double seconds = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        }
    }
    if (headless && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    platform::desktop::DesktopScreen screen;
    std::unique_ptr<QLabel> label;
    if (!headless) {
        label = std::make_unique<QLabel>("Cadro");
        label->resize(450, 800);
        screen.SetWindow(label.get());
        screen.OnFirstDrawn([] { Report("Window drawn"); });
        label->show();
    }
    // Without a window the first frame is the first pass of the event loop, as the app's first.
    if (headless) QTimer::singleShot(0, [] { Report("First frame"); });
    QTimer frames;
    frames.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frames, &QTimer::timeout, [] {});
    frames.start(1000 / 60);
    QTimer::singleShot(static_cast<int>(seconds * 1000), &app, &QApplication::quit);
    return QApplication::exec();
}

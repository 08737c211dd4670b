/*
 * Runs one host frame per timer shot and arms the next shot only after that frame returns, so a
 * slow frame delays its successor rather than overlapping it. Start makes the first frame due at
 * once.
 */
#include "platform/desktop/FrameDriver.h"

#include "platform/Host.h"
#include "platform/Screen.h"

namespace platform::desktop {

using std::chrono::steady_clock;

FrameDriver::FrameDriver(Host& host, const Screen& screen, QObject* parent)
    : QObject(parent), host(host), screen(screen) {
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &FrameDriver::Tick);
}

void FrameDriver::Start() {
    nextFrame = steady_clock::now();
    timer.start(0);
}

void FrameDriver::Stop() { timer.stop(); }

void FrameDriver::Tick() {
    host.Frame();
    ScheduleNext();
}

void FrameDriver::ScheduleNext() {
    const int wanted = screen.TargetFrameRate();
    const int fps = wanted > 0 ? wanted : 60;
    const auto period = std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
    const auto now = steady_clock::now();
    // Counting from the previous deadline keeps the lost fractions: at 60 fps the period is about
    // 16.67 ms, and a remaining 11.67 ms waits 11, without moving later deadlines.
    nextFrame += period;
    if (nextFrame < now - period) nextFrame = now;  // fell behind: no catch-up burst
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextFrame - now);
    timer.start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
}

}  // namespace platform::desktop

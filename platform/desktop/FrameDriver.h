#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

namespace platform {
class Host;
class Screen;
}  // namespace platform

namespace platform::desktop {

// Drives Host::Frame from the Qt event loop at the screen's target frame rate. Frames are
// scheduled against absolute deadlines, so the rate does not drift with the millisecond timer;
// after a stall it starts afresh instead of running a burst of late frames.
class FrameDriver final : public QObject {
    Q_OBJECT
public:
    FrameDriver(Host& host, const Screen& screen, QObject* parent = nullptr);
    void Start();
    void Stop();
    // Called once, after the first frame has run.
    void OnFirstFrame(std::function<void()> callback) { firstFrame = std::move(callback); }

    // How long the process has run: from the kernel's record of its start, so what the dynamic
    // loader did before main counts too. Whole clock ticks (10 ms), rounded up; none when the
    // system does not tell.
    static std::optional<std::chrono::milliseconds> SinceProcessStart();

private:
    void Tick();
    void ScheduleNext();

    Host& host;
    const Screen& screen;
    QTimer timer;
    std::chrono::steady_clock::time_point nextFrame;
    std::function<void()> firstFrame;
};

}  // namespace platform::desktop

#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>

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

private:
    void Tick();
    void ScheduleNext();

    Host& host;
    const Screen& screen;
    QTimer timer;
    std::chrono::steady_clock::time_point nextFrame;
};

}  // namespace platform::desktop

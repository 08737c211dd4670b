/*
 * Runs the host's frames from a timer that every tick arms anew, and reads the process's age from
 * the kernel. Start sets the first deadline to now; Tick runs a frame, then ScheduleNext moves the
 * deadline on by one period and waits for what is left of it.
 */
#include "platform/desktop/FrameDriver.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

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
    // The timer is armed before the callback runs, so a Stop() made in the callback holds.
    ScheduleNext();
    // The member is emptied before the call, so the callback runs once.
    if (firstFrame) std::exchange(firstFrame, nullptr)();
}

void FrameDriver::ScheduleNext() {
    const int wanted = screen.TargetFrameRate();
    const int fps = wanted > 0 ? wanted : 60;
    const auto period = std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
    const auto now = steady_clock::now();
    nextFrame += period;
    if (nextFrame < now - period) nextFrame = now;  // fell behind: no catch-up burst
    // At 60 fps the period is about 16.67 ms; after a 5 ms frame the wait of 11.67 is cut to 11.
    // The lost fraction does not add up, as the deadline keeps it.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextFrame - now);
    timer.start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
}

std::optional<std::chrono::milliseconds> FrameDriver::SinceProcessStart() {
    std::ifstream file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields are counted after its last ")".
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    // The first field after the name is number 3; fields 3 to 21 are read and dropped, which
    // leaves number 22, the start time.
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long startTicks = 0;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    timespec now{};
    // The start is counted in ticks of the boot clock, suspended time included.
    if (!(fields >> startTicks) || ticksPerSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return std::nullopt;
    }
    const auto started = std::chrono::milliseconds(startTicks * 1000 / static_cast<unsigned long long>(ticksPerSecond));
    const auto uptime = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    return std::chrono::duration_cast<std::chrono::milliseconds>(uptime - started);
}

}  // namespace platform::desktop

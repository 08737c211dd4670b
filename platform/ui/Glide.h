#pragma once

namespace platform::ui {

// A value that eases from one number to another over a fixed time (fast first, slowing to a
// stop), read at the host's frame time: the owner starts it with the time now and reads it in
// its Tick. Frame-driven rather than on a timer of its own, so it follows the host (a paused
// app, a test's stepped clock), and once arrived a read costs one compare.
class Glide {
public:
    explicit Glide(double seconds) : seconds(seconds) {}

    // From `from` to `to`, starting at `now` (seconds, the host's clock).
    void Start(float from, float to, double now);
    // Stays where it is.
    void Stop() { running = false; }
    bool Running() const { return running; }

    // The value at `now`; at or after the end, the target, and it stops running.
    float At(double now);

private:
    double seconds;
    double start = 0;
    float from = 0;
    float to = 0;
    float value = 0;
    bool running = false;
};

}  // namespace platform::ui

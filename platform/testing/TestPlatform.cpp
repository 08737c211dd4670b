/*
 * Sets up and tears down the test fixture: a temporary folder, a host on the fake clock and the
 * fakes installed as current services. Each step moves the clock first and then runs one frame, so
 * the frame sees the new time.
 */
#include <atomic>
#include <random>
#include <system_error>

#include "platform/testing/SteppedHost.h"

namespace platform::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (;;) {
        path = fs::temp_directory_path() /
               ("cadro-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
        std::error_code ec;
        // False without an error means the name is taken, so the loop tries another.
        if (fs::create_directory(path, ec)) return;
        if (ec) throw std::system_error(ec, path.string());
    }
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // A test may have taken away write access to the folder, which would stop the removal.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

SteppedHost::SteppedHost()
    : paths(std::make_unique<Paths>(folder.Path() / "data", folder.Path() / "tmp")),
      host(std::make_unique<Host>(clock)) {
    std::string error;
    if (!paths->EnsureExist(error)) throw std::runtime_error(error);
    // The token can be dropped because the host is destroyed before `web`.
    host->Polling.Subscribe([this] { web.Poll(); });
    services = std::make_unique<ScopedServices>(
        ServiceSet{.log = &log,
                   .settings = &settings,
                   .paths = paths.get(),
                   .system = &system,
                   .screen = &screen,
                   .host = host.get(),
                   .web = &web,
                   .video = &video,
                   .images = &images,
                   .urls = &urls});
}

SteppedHost::~SteppedHost() {
    // The host's components may still log and read settings while they are destroyed.
    host.reset();
    services.reset();
}

void SteppedHost::Step(double seconds) {
    clock.Advance(seconds);
    host->Frame();
}

void SteppedHost::RunFor(double total, double seconds) {
    // The margin absorbs rounding: ten steps of 0.1 add up to 0.9999999999999999, so without it
    // RunFor(1.0, 0.1) would run an eleventh frame.
    for (double passed = 0; passed + 1e-9 < total; passed += seconds) Step(seconds);
}

}  // namespace platform::testing

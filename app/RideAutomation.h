#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Component.h"
#include "ride/RideMode.h"

namespace cadro {

class BleSensors;
class RideSession;
class TrailCatalog;
class TrailEntry;
class TrailPlayer;

// `cadro --headless --ride ID [--seconds N]`: rides one trail without a screen to tap, as the
// ride screen would, in single-rider mode (the trainer's power drives the video). Once the
// catalog lists the trail it downloads the video when it is not on the phone (an interrupted
// download resumes, as the catalog resumes it at every start; one that stops is asked again a
// few times, a few seconds apart), logging the progress; then it
// opens the video and begins the ride, logging the sensors' readings every few seconds. After N
// seconds of riding, or when the app quits, it ends the ride (the recorder finishes its file) and
// gives the rider's ride mode back. A trail not listed, or whose download ends without the video,
// is refused: a log line and exit status 1.
class RideAutomation final : public platform::Component {
public:
    static constexpr double ProgressSeconds = 2;
    static constexpr double ReadingSeconds = 5;
    static constexpr double RetrySeconds = 3;
    static constexpr int Retries = 3;

    // Asks the app to quit with that exit status.
    using Quit = std::function<void(int status)>;

    // `pairSimulated`: the sensors are the simulated ones, to be paired when nothing is (a rider
    // without a screen cannot pair them in the devices tab).
    RideAutomation(TrailCatalog& catalog, TrailPlayer& player, RideSession& session, BleSensors& sensors,
                   bool pairSimulated, std::string trailId, std::optional<double> seconds, Quit quit)
        : catalog(catalog),
          player(player),
          session(session),
          sensors(sensors),
          pairSimulated(pairSimulated),
          trailId(std::move(trailId)),
          seconds(seconds),
          quit(std::move(quit)) {}

protected:
    void Start() override;
    void Update() override;
    void OnDestroy() override;

private:
    enum class Step { Waiting, Downloading, Riding, Done };

    void Download(const std::shared_ptr<TrailEntry>& entry);
    void Begin(const std::shared_ptr<TrailEntry>& entry);
    void ReportReadings();
    void EndRide();
    void Finish(int status);

    TrailCatalog& catalog;
    TrailPlayer& player;
    RideSession& session;
    BleSensors& sensors;
    const bool pairSimulated;
    const std::string trailId;
    const std::optional<double> seconds;
    const Quit quit;
    Step step = Step::Waiting;
    RideMode riderMode = RideMode::Play;
    bool asked = false;  // for the download
    bool busy = false;   // the catalog checked, queued or downloaded it since it was asked
    int retries = 0;
    double askAt = 0;
    double began = 0;
    double nextReport = 0;
};

}  // namespace cadro

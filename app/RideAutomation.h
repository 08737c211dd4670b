#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Component.h"
#include "ride/RideMode.h"

namespace cadro {

class RideSession;
class TrailCatalog;
class TrailEntry;
class TrailPlayer;

// `cadro --ride ID [--seconds N]`: rides one downloaded trail without a screen to tap, as the ride
// screen would, in single-rider mode (the trainer's power drives the video). Once the catalog
// lists the trail it opens the video and begins the ride; after N seconds of riding, or when the
// app quits, it ends the ride (the recorder finishes its file) and gives the rider's ride mode
// back. A trail not listed or not on the phone is refused: a log line and exit status 1.
class RideAutomation final : public platform::Component {
public:
    // Asks the app to quit with that exit status.
    using Quit = std::function<void(int status)>;

    RideAutomation(TrailCatalog& catalog, TrailPlayer& player, RideSession& session, std::string trailId,
                   std::optional<double> seconds, Quit quit)
        : catalog(catalog),
          player(player),
          session(session),
          trailId(std::move(trailId)),
          seconds(seconds),
          quit(std::move(quit)) {}

protected:
    void Update() override;
    void OnDestroy() override;

private:
    enum class Step { Waiting, Riding, Done };

    void Begin(const std::shared_ptr<TrailEntry>& entry);
    void EndRide();
    void Finish(int status);

    TrailCatalog& catalog;
    TrailPlayer& player;
    RideSession& session;
    const std::string trailId;
    const std::optional<double> seconds;
    const Quit quit;
    Step step = Step::Waiting;
    RideMode riderMode = RideMode::Play;
    double began = 0;
};

}  // namespace cadro

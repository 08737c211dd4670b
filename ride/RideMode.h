#pragma once

#include <string_view>

namespace cadro {

// How a ride goes; stored as its number under "ride_mode".
enum class RideMode { Play = 0, SingleRider = 1, MultipleRiders = 2 };

// The enumeration name, for log lines: "Play", "SingleRider" or "MultipleRiders".
constexpr std::string_view RideModeName(RideMode mode) {
    switch (mode) {
        case RideMode::Play:
            return "Play";
        case RideMode::SingleRider:
            return "SingleRider";
        case RideMode::MultipleRiders:
            return "MultipleRiders";
    }
    return "Play";
}

// A stored number outside the enumeration (an older or damaged setting) reads as Play.
constexpr RideMode RideModeFrom(int value) {
    return value == 1 ? RideMode::SingleRider : value == 2 ? RideMode::MultipleRiders : RideMode::Play;
}

}  // namespace cadro

// Mouth-to-ear latency and underruns over a minute of speech between two apps on SDL's disk audio
// driver, whose devices keep their own paces: A's capture and B's output drift apart as two sound
// cards do. Prints one line of figures; scripts/voice-drift.sh builds and runs it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "voice/VoiceScenario.h"

namespace {

// The compiler joins these literals into one string, so each piece but the last ends in a space to
// keep its last word apart from the next one.
constexpr const char* Words =
    "Good morning, everyone, and welcome to the Tuesday ride. Today we follow the river for twelve kilometres, "
    "then we turn left at the old mill and climb into the forest. The first part is flat, so keep your cadence "
    "high and your power steady, about two hundred watts for most of you. Stay together in the group and call "
    "out when you need a break. After the bridge the road rises gently for three kilometres. Shift down early, "
    "stay seated, and breathe. There is a short descent after the chapel: stop pedalling, look ahead, and let "
    "the bike roll. At the top of the forest climb we wait for everyone. Drink something there, even if you do "
    "not feel thirsty. The last part goes back down to the lake. It is fast and smooth, but there are two sharp "
    "bends, so brake before them and not in them. When we reach the lake we ride one easy lap to cool down. "
    "Thank you for riding with us, and see you on Thursday for the intervals. Remember to stretch afterwards, "
    "and tell us what you thought of the route.";

}  // namespace

int main() {
    cadro::testing::VoiceScenario scenario;
    scenario.words = Words;
    scenario.bystanders = false;
    scenario.Run();
    // A skipped run exits with 0 and a failed one with 1, so a calling script sees an error only
    // when the scenario was tried and went wrong.
    if (!scenario.skipped.empty()) {
        std::printf("skipped: %s\n", scenario.skipped.c_str());
        return 0;
    }
    if (!scenario.failed.empty()) {
        std::printf("failed: %s\n", scenario.failed.c_str());
        return 1;
    }
    const auto heard = scenario.b.Heard();
    std::vector<double> latencies = scenario.SegmentLatencies(heard);
    const auto end = scenario.SpeechEnd();
    // Everything below relies on this check: front(), back() and the median's index need at least
    // one latency, and *end needs a value.
    if (latencies.empty() || !end) {
        std::printf("failed: B did not hear A\n%s\n", scenario.b.process->Log().c_str());
        return 1;
    }
    const int underruns = scenario.UnderrunsBy(*end);
    // An underrun waits for the pre-fill again: the next piece comes that much later.
    int jumps = 0;
    // Only a rise of more than 50 ms from one piece to the next counts, never a fall. Latencies of
    // 0.20, 0.26, 0.27 and 0.15 s give one jump. A single piece gives none, as the loop starts at
    // 1.
    for (std::size_t i = 1; i < latencies.size(); ++i) jumps += latencies[i] - latencies[i - 1] > 0.05 ? 1 : 0;
    const double first = latencies.front();
    // The sort works on a copy because `latencies` must keep the order in which the pieces came:
    // the first figure, the jumps and the series below depend on it.
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const std::string log = scenario.b.process->Log();
    std::string ratio = "?";
    const std::regex ratioPattern("playback ratio ([0-9.]+)");
    // Each match overwrites the one before, so the last ratio in the log remains, or "?" if there
    // is none. The iterators refer to `log` and `ratioPattern` without copying them, so both must
    // be named variables that outlive the loop.
    for (auto it = std::sregex_iterator(log.begin(), log.end(), ratioPattern); it != std::sregex_iterator(); ++it) {
        ratio = (*it)[1];
    }
    // Latencies are in seconds and printed in milliseconds. With an even number of pieces the
    // median is the upper of the middle two: for four pieces, index 2, the third smallest. An
    // unknown capture pace prints as 0.
    std::printf("speech %.1f s, %zu pieces heard; capture pace %.4f, output pace %.4f; underruns %d (latency jumps %d); "
                "mouth-to-ear ms: first %.0f, min %.0f, median %.0f, max %.0f; B's last playback ratio %s\n",
                static_cast<double>(scenario.speech.size()) / cadro::testing::VoiceScenario::Rate, latencies.size(),
                scenario.CapturePace().value_or(0), scenario.devicePace, underruns, jumps, first * 1000,
                sorted.front() * 1000, sorted[sorted.size() / 2] * 1000, sorted.back() * 1000, ratio.c_str());
    // Only the variable's presence is tested, so setting it to 0 prints the series too.
    if (std::getenv("VOICE_DRIFT_SERIES")) {
        std::printf("per half second (ms):");
        for (const double l : latencies) std::printf(" %.0f", l * 1000);
        std::printf("\n");
        // B's voice reports: its buffer and ratio every two seconds.
        const std::regex report("([0-9]+) ms buffered, ([0-9]+) underruns;.*playback ratio ([0-9.]+)");
        std::printf("B's reports (buffered ms, underruns, ratio):");
        // In this regex a dot does not match a line break, so the three figures of one entry come
        // from the same log line.
        for (auto it = std::sregex_iterator(log.begin(), log.end(), report); it != std::sregex_iterator(); ++it) {
            std::printf(" %s/%s/%s", (*it)[1].str().c_str(), (*it)[2].str().c_str(), (*it)[3].str().c_str());
        }
        std::printf("\n");
    }
    return 0;
}

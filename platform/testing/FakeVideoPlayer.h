#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/video/VideoPlayer.h"

namespace platform::testing {

// A video player that plays nothing: it writes down every call that changes it, in order
// ("Prepare", "SetPlaybackSpeed 0.5", ...), and the test raises its events. The getters answer
// from what was called and what the test set, as the real player would.
class FakeVideoPlayer final : public VideoPlayer {
public:
    struct Media {
        int width = 0;
        int height = 0;
        double length = 0;
        std::vector<std::pair<int, int>> audio;  // channels and sample rate of each track
    };

    void SetEnabled(bool value) override {
        Record(value ? "Enable" : "Disable");
        if (enabled && !value) Unload();
        enabled = value;
    }
    bool Enabled() const override { return enabled; }
    void SetUrl(std::string value) override {
        Record("SetUrl " + value);
        url = std::move(value);
    }
    const std::string& Url() const override { return url; }
    void Prepare() override { Record("Prepare"); }
    bool IsPrepared() const override { return prepared; }
    void Play() override {
        Record("Play");
        playing = true;
    }
    void Pause() override {
        Record("Pause");
        playing = false;
    }
    void Stop() override {
        Record("Stop");
        Unload();
    }
    void Seek(double seconds) override {
        Record("Seek " + Number(seconds));
        time = seconds;
    }
    double PlaybackSpeed() const override { return speed; }
    void SetPlaybackSpeed(double value) override {
        Record("SetPlaybackSpeed " + Number(value));
        speed = value;
    }
    double Time() const override { return prepared ? time : 0; }
    double Length() const override { return prepared ? media.length : 0; }
    int Width() const override { return media.width; }
    int Height() const override { return media.height; }
    int AudioTrackCount() const override { return static_cast<int>(media.audio.size()); }
    int AudioChannelCount(int track) const override { return Track(track).first; }
    int AudioSampleRate(int track) const override { return Track(track).second; }
    void SetAudioMute(int track, bool mute) override {
        Record("SetAudioMute " + std::to_string(track) + (mute ? " on" : " off"));
        if (track == 0) muted = mute;
    }
    bool AudioMute(int track) const override { return track == 0 && muted; }
    void Poll() override {}

    // The test's side: what mpv would report.
    void RaisePrepared(Media value) {
        media = std::move(value);
        prepared = true;
        Prepared.Raise();
    }
    void RaiseError(const std::string& message) { ErrorReceived.Raise(message); }
    void RaiseEndReached() {
        playing = false;
        EndReached.Raise();
    }
    void SetTime(double seconds) { time = seconds; }

    // Whether the last of Play and Pause was Play.
    bool Playing() const { return playing; }
    const std::vector<std::string>& Calls() const { return calls; }
    // The calls so far, forgotten by the fake.
    std::vector<std::string> TakeCalls() { return std::exchange(calls, {}); }

private:
    static std::string Number(double value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }
    std::pair<int, int> Track(int track) const {
        return track >= 0 && track < AudioTrackCount() ? media.audio[static_cast<std::size_t>(track)]
                                                       : std::pair<int, int>{0, 0};
    }
    void Record(std::string call) { calls.push_back(std::move(call)); }
    void Unload() {
        prepared = false;
        playing = false;
        media = {};
        time = 0;
    }

    std::vector<std::string> calls;
    bool enabled = false;
    std::string url;
    bool prepared = false;
    bool playing = false;
    Media media;
    double speed = 1;
    bool muted = false;
    double time = 0;
};

}  // namespace platform::testing

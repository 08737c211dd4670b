#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/VideoPlayer.h"

struct mpv_handle;
struct mpv_event;

namespace platform {

struct MpvLibrary;

// VideoPlayer over libmpv. mpv decodes and plays on its own threads; everything here runs on the
// main thread, and mpv's events are drained by Poll. The getters read values kept from mpv's
// events, so reading never waits for mpv's core. Requests wait for mpv's core (briefly), because
// mpv keeps no order among requests that do not; the speed, which changes every frame of a ride,
// is sent without waiting, one request at a time.
//
// libmpv is loaded, and mpv started, when the first source is asked for: a missing library is that
// source's error. libmpv requires LC_NUMERIC to be "C" when the player is made (the app sets it after creating
// its QApplication).
class MpvVideoPlayer final : public VideoPlayer {
public:
    struct Options {
        // True when a VideoLayer will draw the frames (mpv's render API); false decodes without
        // drawing, for machines with no OpenGL.
        bool draw = false;
        // mpv's audio output driver; empty for mpv's own choice of the device.
        std::string audioOutput;
    };

    // Draws frames for the player; told to let go of mpv's renderer before the player goes.
    class RenderClient {
    public:
        // mpv has just started: make the renderer before any source is loaded.
        virtual void AttachRender() = 0;
        virtual void ReleaseRender() = 0;
        // False once the source is unloaded: black shows, and mpv's last frames are stale; true
        // when mpv takes the next source.
        virtual void ShowPicture(bool show) = 0;

    protected:
        ~RenderClient() = default;
    };

    // `library`: the libmpv to load (a soname or a path); empty for the one the build found.
    explicit MpvVideoPlayer(Options options, std::string library = {});
    ~MpvVideoPlayer() override;

    void SetEnabled(bool enabled) override;
    bool Enabled() const override { return enabled; }
    void SetUrl(std::string url) override;
    const std::string& Url() const override { return url; }
    void Prepare() override;
    bool IsPrepared() const override { return prepared; }
    void Play() override;
    void Pause() override;
    void Stop() override;
    void Seek(double seconds) override;
    double PlaybackSpeed() const override { return speed; }
    void SetPlaybackSpeed(double value) override;
    double Time() const override { return prepared ? time : 0; }
    double Length() const override { return prepared ? length : 0; }
    int Width() const override { return media.width; }
    int Height() const override { return media.height; }
    int AudioTrackCount() const override { return static_cast<int>(media.audio.size()); }
    int AudioChannelCount(int track) const override;
    int AudioSampleRate(int track) const override;
    void SetAudioMute(int track, bool mute) override;
    bool AudioMute(int track) const override { return track == 0 && muted; }
    void Poll() override;

    // Null until the first source was asked for, and while mpv cannot be started (then every
    // source fails with StartError()).
    mpv_handle* Handle() const { return mpv; }
    // The loaded library's functions, with Handle().
    const MpvLibrary* Library() const { return lib; }
    const std::string& StartError() const { return startError; }
    bool Draws() const { return draw; }
    // Seeks mpv has reported since the player was made: a speed change must never add one.
    std::int64_t SeekCount() const { return seeks; }

    // The layer that draws the frames; null to detach. At most one. When mpv runs already, the
    // layer attaches itself.
    void SetRenderClient(RenderClient* client) { renderClient = client; }

private:
    struct AudioTrack {
        int channels = 0;
        int sampleRate = 0;
    };
    struct Media {
        int width = 0;
        int height = 0;
        std::vector<AudioTrack> audio;
    };

    bool Start();
    void Load(bool play);
    void Forget();
    void OnEvent(const mpv_event& event);
    void ReadMedia();
    void SendSpeed();
    void SetFlag(const char* name, bool value);

    const Options options;
    const std::string library;
    const MpvLibrary* lib = nullptr;
    mpv_handle* mpv = nullptr;
    std::string startError;
    const bool draw;
    RenderClient* renderClient = nullptr;
    // Set on mpv's threads when events are waiting, cleared by Poll before it drains them.
    std::atomic<bool> wakeup{false};

    bool enabled = false;
    std::string url;
    // mpv's playlist entry of the current source (0: none). Events of older entries are stale.
    std::int64_t entry = 0;
    std::int64_t startedEntry = 0;  // the entry mpv last started, which its file-loaded is about
    bool prepared = false;
    bool endReached = false;
    // A failure found while asking for a source (no mpv, a refused load), raised at the next Poll
    // so that events keep arriving from Poll only.
    std::optional<std::string> pendingError;
    bool toldNoDrawing = false;

    Media media;
    double speed = 1;
    double sentSpeed = 1;  // mpv's own speed once the request in flight is done
    bool speedInFlight = false;
    bool muted = false;
    double time = 0;
    double length = 0;
    std::int64_t seeks = 0;
};

}  // namespace platform

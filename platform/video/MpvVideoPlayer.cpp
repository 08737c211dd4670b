#include "platform/video/MpvVideoPlayer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/video/MpvLibrary.h"

namespace platform {

namespace {

// Runs on mpv's threads: only flags, Poll does the work on the main thread.
void Wake(void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true, std::memory_order_release); }

const mpv_node* Find(const mpv_node& map, const char* key) {
    if (map.format != MPV_FORMAT_NODE_MAP) return nullptr;
    for (int i = 0; i < map.u.list->num; ++i) {
        if (std::strcmp(map.u.list->keys[i], key) == 0) return &map.u.list->values[i];
    }
    return nullptr;
}

int IntOf(const mpv_node* node) {
    return node && node->format == MPV_FORMAT_INT64 ? static_cast<int>(node->u.int64) : 0;
}

std::string Trimmed(const char* text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

// Tags the answer to a speed request.
constexpr std::uint64_t SpeedReply = 1;

// mpv accepts speeds from 0.01 to 100.
constexpr double MpvMinSpeed = 0.01;
constexpr double MpvMaxSpeed = 100;

}  // namespace

MpvVideoPlayer::MpvVideoPlayer(Options options, std::string library)
    : options(std::move(options)), library(std::move(library)), draw(this->options.draw) {}

bool MpvVideoPlayer::Start() {
    if (mpv) return true;
    startError.clear();
    lib = MpvLibrary::Load(library.empty() ? MpvLibrary::DefaultName() : library, startError);
    if (!lib) {
        Services::GetLog().Error("video: " + startError);
        return false;
    }
    mpv = lib->create();
    if (!mpv) {
        startError = "the video player could not be created";
        return false;
    }
    const std::pair<const char*, std::string> settings[] = {
        {"vo", draw ? "libmpv" : "null"},
        {"ao", options.audioOutput},
        {"idle", "yes"},           // stays alive between sources
        {"pause", "yes"},          // never starts by itself
        {"keep-open", "yes"},      // the end holds the last frame, so a replay can seek back
        {"loop-file", "no"},
        {"aid", "1"},              // the first audio track is the one that plays
        // With a longer buffer a new speed is heard about 0.2 s late, and the picture, which
        // follows the sound, drops frames to catch up at every change. The null output (tests,
        // machines without sound) keeps a buffer of its own.
        {"audio-buffer", "0.05"},
        {"ao-null-buffer", "0.05"},
        {"keepaspect", "yes"},
        {"panscan", "1.0"},        // fill the layer, cropping what sticks out
        {"framedrop", "vo"},
        {"hwdec", "no"},
        {"config", "no"},
        {"terminal", "no"},
        {"input-default-bindings", "no"},
        {"input-vo-keyboard", "no"},
        {"osc", "no"},
        {"load-scripts", "no"},
        {"ytdl", "no"},
        {"audio-display", "no"},
        {"sub-auto", "no"},
        {"audio-file-auto", "no"},
    };
    for (const auto& [name, value] : settings) {
        if (value.empty()) continue;
        // Some names exist only in some builds of libmpv (osc, ytdl); missing ones change nothing.
        lib->set_option_string(mpv, name, value.c_str());
    }
    // mpv's warnings and errors come as events (its terminal output is off), to the log at
    // debug level: most are about the machine (a GPU library missing), not about the ride.
    lib->request_log_messages(mpv, "warn");
    if (const int status = lib->initialize(mpv); status < 0) {
        startError = std::string("the video player could not start: ") + lib->error_string(status);
        lib->terminate_destroy(mpv);
        mpv = nullptr;
        return false;
    }
    lib->observe_property(mpv, 0, "time-pos", MPV_FORMAT_DOUBLE);
    lib->observe_property(mpv, 0, "duration", MPV_FORMAT_DOUBLE);
    lib->observe_property(mpv, 0, "eof-reached", MPV_FORMAT_FLAG);
    lib->set_wakeup_callback(mpv, &Wake, &wakeup);
    // What was asked for before mpv ran.
    if (muted) SetFlag("mute", true);
    SendSpeed();
    // The layer's renderer must exist before mpv opens its video output for the first source.
    if (renderClient) renderClient->AttachRender();
    return true;
}


MpvVideoPlayer::~MpvVideoPlayer() {
    // mpv's renderer must go before mpv itself.
    if (renderClient) renderClient->ReleaseRender();
    if (mpv) {
        lib->set_wakeup_callback(mpv, nullptr, nullptr);
        lib->terminate_destroy(mpv);
    }
}

void MpvVideoPlayer::SetEnabled(bool value) {
    if (enabled == value) return;
    enabled = value;
    if (!enabled) Stop();
}

void MpvVideoPlayer::SetUrl(std::string value) { url = std::move(value); }

void MpvVideoPlayer::Prepare() {
    if (!enabled || url.empty()) return;
    Load(false);
}

void MpvVideoPlayer::Play() {
    if (!enabled) return;
    if (entry == 0) {
        if (!url.empty()) Load(true);
        return;
    }
    SetFlag("pause", false);
}

void MpvVideoPlayer::Pause() {
    if (entry != 0) SetFlag("pause", true);
}

void MpvVideoPlayer::Stop() {
    if (entry != 0 && mpv) {
        const char* args[] = {"stop", nullptr};
        if (const int status = lib->command(mpv, args); status < 0) {
            Services::GetLog().Error(std::string("video: mpv refused stop: ") + lib->error_string(status));
        }
    }
    Forget();
}

void MpvVideoPlayer::Seek(double seconds) {
    if (!prepared || !mpv) return;
    // An absolute seek is exact with mpv's default precision. mpv queues it and answers at once.
    lib->set_property(mpv, "time-pos", MPV_FORMAT_DOUBLE, &seconds);
    time = seconds;
}

void MpvVideoPlayer::SetPlaybackSpeed(double value) {
    speed = value;
    SendSpeed();
}

void MpvVideoPlayer::SendSpeed() {
    // mpv may reorder requests that do not wait, so only one speed is on its way at a time;
    // its answer sends the latest one (Poll).
    if (!mpv || speedInFlight) return;
    double sent = std::clamp(speed, MpvMinSpeed, MpvMaxSpeed);
    if (sent == sentSpeed) return;
    if (lib->set_property_async(mpv, SpeedReply, "speed", MPV_FORMAT_DOUBLE, &sent) < 0) return;
    speedInFlight = true;
    sentSpeed = sent;
}

int MpvVideoPlayer::AudioChannelCount(int track) const {
    return track >= 0 && track < AudioTrackCount() ? media.audio[static_cast<std::size_t>(track)].channels : 0;
}

int MpvVideoPlayer::AudioSampleRate(int track) const {
    return track >= 0 && track < AudioTrackCount() ? media.audio[static_cast<std::size_t>(track)].sampleRate : 0;
}

void MpvVideoPlayer::SetAudioMute(int track, bool mute) {
    if (track != 0) return;
    muted = mute;
    // mpv's mute is the output's, which only track 0 reaches.
    SetFlag("mute", mute);
}

void MpvVideoPlayer::Load(bool play) {
    Forget();
    if (!draw && !toldNoDrawing) {
        toldNoDrawing = true;
        Services::GetLog().Info("video: no video layer, so videos are decoded without being drawn");
    }
    if (!Start()) {
        pendingError = startError;
        return;
    }
    SetFlag("pause", !play);
    const char* args[] = {"loadfile", url.c_str(), "replace", nullptr};
    mpv_node result{};
    if (const int status = lib->command_ret(mpv, args, &result); status < 0) {
        pendingError = lib->error_string(status);
        return;
    }
    if (const mpv_node* id = Find(result, "playlist_entry_id"); id && id->format == MPV_FORMAT_INT64) {
        entry = id->u.int64;
    }
    lib->free_node_contents(&result);
    if (entry == 0) {
        pendingError = "the video player did not take the source";
    } else if (renderClient) {
        renderClient->ShowPicture(true);
    }
}

void MpvVideoPlayer::Forget() {
    if (entry != 0 && renderClient) renderClient->ShowPicture(false);
    entry = 0;
    prepared = false;
    endReached = false;
    pendingError.reset();
    media = {};
    time = 0;
    length = 0;
}

void MpvVideoPlayer::Poll() {
    if (pendingError) {
        std::string message = std::move(*pendingError);
        pendingError.reset();
        ErrorReceived.Raise(message);
    }
    if (!mpv || !wakeup.exchange(false, std::memory_order_acquire)) return;
    for (;;) {
        const mpv_event* event = lib->wait_event(mpv, 0);
        if (event->event_id == MPV_EVENT_NONE) break;
        OnEvent(*event);
    }
}

void MpvVideoPlayer::OnEvent(const mpv_event& event) {
    switch (event.event_id) {
        case MPV_EVENT_START_FILE:
            startedEntry = static_cast<const mpv_event_start_file*>(event.data)->playlist_entry_id;
            break;
        case MPV_EVENT_FILE_LOADED:
            // mpv's events of a source replaced or stopped since are stale.
            if (entry == 0 || startedEntry != entry || prepared) break;
            ReadMedia();
            prepared = true;
            Prepared.Raise();
            break;
        case MPV_EVENT_END_FILE: {
            const auto& end = *static_cast<const mpv_event_end_file*>(event.data);
            if (entry == 0 || end.playlist_entry_id != entry) break;
            if (end.reason == MPV_END_FILE_REASON_ERROR) {
                // mpv's own lines about the failure go to the platform log; they may arrive later
                // than this event, so the message is mpv's error alone.
                const std::string message = lib->error_string(end.error);
                Forget();
                ErrorReceived.Raise(message);
            } else if (end.reason == MPV_END_FILE_REASON_EOF) {
                // A source mpv cannot hold open (some streams) ends for good; Play loads it again.
                const bool told = endReached;
                Forget();
                if (!told) EndReached.Raise();
            }
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            // mpv reads an observed value when it hands the event over, so it is never stale;
            // before file-loaded it belongs to no prepared source.
            if (!prepared) break;
            const auto& property = *static_cast<const mpv_event_property*>(event.data);
            if (property.format == MPV_FORMAT_DOUBLE) {
                const double value = *static_cast<const double*>(property.data);
                if (std::strcmp(property.name, "time-pos") == 0) time = value;
                if (std::strcmp(property.name, "duration") == 0) length = value;
            } else if (property.format == MPV_FORMAT_FLAG && std::strcmp(property.name, "eof-reached") == 0) {
                const bool atEnd = *static_cast<const int*>(property.data) != 0;
                if (atEnd && !endReached) {
                    endReached = true;
                    EndReached.Raise();
                } else if (!atEnd) {
                    endReached = false;
                }
            }
            break;
        }
        case MPV_EVENT_LOG_MESSAGE: {
            const auto& message = *static_cast<const mpv_event_log_message*>(event.data);
            Services::GetLog().Debug(std::string("mpv: ") + message.prefix + ": " + Trimmed(message.text));
            break;
        }
        case MPV_EVENT_SEEK:
            ++seeks;
            break;
        case MPV_EVENT_SET_PROPERTY_REPLY:
            if (event.reply_userdata != SpeedReply) break;
            if (event.error < 0) {
                Services::GetLog().Error(std::string("video: mpv refused a speed: ") + lib->error_string(event.error));
            }
            speedInFlight = false;
            SendSpeed();
            break;
        default:
            break;
    }
}

void MpvVideoPlayer::ReadMedia() {
    std::int64_t value = 0;
    if (lib->get_property(mpv, "width", MPV_FORMAT_INT64, &value) >= 0) media.width = static_cast<int>(value);
    value = 0;
    if (lib->get_property(mpv, "height", MPV_FORMAT_INT64, &value) >= 0) media.height = static_cast<int>(value);
    double seconds = 0;
    if (lib->get_property(mpv, "duration", MPV_FORMAT_DOUBLE, &seconds) >= 0) length = seconds;
    mpv_node tracks{};
    if (lib->get_property(mpv, "track-list", MPV_FORMAT_NODE, &tracks) < 0) return;
    if (tracks.format == MPV_FORMAT_NODE_ARRAY) {
        for (int i = 0; i < tracks.u.list->num; ++i) {
            const mpv_node& track = tracks.u.list->values[i];
            const mpv_node* type = Find(track, "type");
            if (!type || type->format != MPV_FORMAT_STRING || std::strcmp(type->u.string, "audio") != 0) continue;
            media.audio.push_back({IntOf(Find(track, "demux-channel-count")), IntOf(Find(track, "demux-samplerate"))});
        }
    }
    lib->free_node_contents(&tracks);
}

void MpvVideoPlayer::SetFlag(const char* name, bool value) {
    if (!mpv) return;
    int flag = value ? 1 : 0;
    if (const int status = lib->set_property(mpv, name, MPV_FORMAT_FLAG, &flag); status < 0) {
        Services::GetLog().Error(std::string("video: mpv refused ") + name + ": " + lib->error_string(status));
    }
}

}  // namespace platform

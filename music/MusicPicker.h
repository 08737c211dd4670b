#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform::android {
class CadroMusicPicker;
}

namespace cadro {

// Lets the rider choose MP3 files from the phone through the picker plug-in, which copies them
// into the pick folder; the result is fetched by Poll once per frame. At most one pick is under
// way for the whole app. Main thread only, like the plug-in's calls.
class MusicPicker {
public:
    using Done = std::function<void(const std::vector<std::string>& paths)>;

    MusicPicker() = delete;

    // Sets the plug-in later calls use (null: none). Not owned; it must outlive its use.
    static void Install(platform::android::CadroMusicPicker* plugin);
    // Forgets the plug-in and any pick under way (tests).
    static void Reset();

    // True when the picker opened and `done` will get the copies' paths at a later Poll.
    // False while another pick is under way, or when it could not open (logged).
    static bool Pick(Done done);
    // Delivers the result of a finished pick; a failing plug-in call escapes to the frame.
    static void Poll();
    static bool Picking() { return static_cast<bool>(pending); }

    // The temporary folder's "picked_music".
    static std::filesystem::path PickDir();

private:
    static inline platform::android::CadroMusicPicker* plugin = nullptr;  // main thread only
    static inline Done pending;                                           // main thread only
};

}  // namespace cadro

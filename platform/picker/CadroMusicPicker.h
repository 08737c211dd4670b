#pragma once

#include <optional>
#include <string>

namespace platform::android {

// The app's music picker plug-in: it shows the system's file picker and copies the MP3 files the
// rider chooses into a folder the app names. Main thread only; the copying may run on threads of
// the plug-in's own, and poll() must be safe while they work.
class CadroMusicPicker {
public:
    virtual ~CadroMusicPicker() = default;

    // "pick": true when the picker opened; copies of the chosen files will be written into
    // `pickDir`. False: nothing was opened.
    virtual bool pick(const std::string& pickDir) = 0;
    // "poll": nullopt while a pick is under way; once it is over, the full paths of the copies
    // separated by line feeds, or an empty text when nothing was chosen.
    virtual std::optional<std::string> poll() = 0;
};

}  // namespace platform::android

#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/audio/AudioClip.h"

namespace platform {

// Reads and parses MP3 files on its own thread, completing pending clips in request order.
// Load is for any thread; pending clips fail when the loader is destroyed.
class ClipLoader {
public:
    ClipLoader();
    ~ClipLoader();
    ClipLoader(const ClipLoader&) = delete;
    ClipLoader& operator=(const ClipLoader&) = delete;

    std::shared_ptr<AudioClip> Load(const std::filesystem::path& path);

private:
    void Run();

    std::mutex lock;  // guards `queue` and `stopping`
    std::condition_variable wake;
    std::deque<std::pair<std::filesystem::path, std::shared_ptr<AudioClip>>> queue;
    bool stopping = false;
    std::thread thread;
};

}  // namespace platform

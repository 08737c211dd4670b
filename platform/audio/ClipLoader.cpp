/*
 * One thread takes queued paths and completes their clips, while Load hands back the clip without
 * waiting for it.
 */
#include "platform/audio/ClipLoader.h"

namespace platform {

ClipLoader::ClipLoader() : thread([this] { Run(); }) {}

ClipLoader::~ClipLoader() {
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
    // The joined worker no longer touches the queue; failing the leftovers keeps their holders
    // from seeing Loading forever.
    for (auto& [path, clip] : queue) clip->Fail("loading cancelled");
}

std::shared_ptr<AudioClip> ClipLoader::Load(const std::filesystem::path& path) {
    auto clip = AudioClip::CreatePending(path.filename().string());
    {
        std::lock_guard guard(lock);
        queue.emplace_back(path, clip);
    }
    wake.notify_one();
    return clip;
}

void ClipLoader::Run() {
    for (;;) {
        std::pair<std::filesystem::path, std::shared_ptr<AudioClip>> job;
        {
            std::unique_lock guard(lock);
            wake.wait(guard, [this] { return stopping || !queue.empty(); });
            if (stopping) return;
            job = std::move(queue.front());
            queue.pop_front();
        }
        // Done outside the lock, so Load never waits for a file to be parsed.
        job.second->CompleteMp3File(job.first);
    }
}

}  // namespace platform

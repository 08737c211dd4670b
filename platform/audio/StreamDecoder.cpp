#include "platform/audio/StreamDecoder.h"

#include <algorithm>
#include <chrono>

namespace platform {

namespace {
// A ring holds ~0.4 s, so a pass every 5 ms keeps it far from running dry.
constexpr auto PassInterval = std::chrono::milliseconds(5);
}  // namespace

StreamDecoder::StreamDecoder() : thread([this] { Run(); }) {}

StreamDecoder::~StreamDecoder() { Stop(); }

void StreamDecoder::Add(std::shared_ptr<Mp3Stream> stream) {
    {
        std::lock_guard guard(lock);
        if (stopping) return;
        streams.push_back(std::move(stream));
        woken = true;
    }
    wake.notify_one();
}

void StreamDecoder::Remove(const Mp3Stream* stream) {
    std::lock_guard guard(lock);
    std::erase_if(streams, [&](const auto& each) { return each.get() == stream; });
}

void StreamDecoder::Wake() {
    {
        std::lock_guard guard(lock);
        woken = true;
    }
    wake.notify_one();
}

void StreamDecoder::Stop() {
    {
        std::lock_guard guard(lock);
        stopping = true;
        streams.clear();
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
}

void StreamDecoder::Run() {
    std::vector<std::shared_ptr<Mp3Stream>> pass;  // this thread's copy, so no lock while decoding
    for (;;) {
        {
            std::unique_lock guard(lock);
            const auto due = [this] { return woken || stopping; };
            // With nothing to decode, sleep until a stream is added.
            if (streams.empty()) {
                wake.wait(guard, due);
            } else {
                wake.wait_for(guard, PassInterval, due);
            }
            if (stopping) return;
            woken = false;
            pass.assign(streams.begin(), streams.end());
        }
        for (const auto& stream : pass) stream->Fill();
        pass.clear();
    }
}

}  // namespace platform

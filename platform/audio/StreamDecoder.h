#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/Mp3Stream.h"

namespace platform {

// The decoder thread: keeps the rings of every registered MP3 stream filled, so that the audio
// thread only copies decoded samples. Add, Remove, Wake and Stop are for the main thread.
class StreamDecoder {
public:
    StreamDecoder();
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    void Add(std::shared_ptr<Mp3Stream> stream);
    // The stream may still be filled by a pass that is under way; it stays alive until then.
    void Remove(const Mp3Stream* stream);
    // Asks for a pass now (after a seek or a start) instead of at the next tick.
    void Wake();
    // Ends the thread; later calls of Add are ignored. Idempotent.
    void Stop();

private:
    void Run();

    std::mutex lock;  // guards `streams`, `woken` and `stopping`; never held while decoding
    std::condition_variable wake;
    std::vector<std::shared_ptr<Mp3Stream>> streams;
    bool woken = false;
    bool stopping = false;
    std::thread thread;
};

}  // namespace platform

#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Component.h"
#include "platform/Routine.h"

namespace platform {
class WebRequest;
}

namespace cadro {

// Downloads trail videos one at a time, in the order asked. Each download streams into a partial
// file beside the final one and goes on from that file's length with a range request, so an
// interrupted download resumes where it stopped; only a complete file gets its final name.
// Nothing is kept on disk but the partial file: the catalog queues it again after a restart.
// Main thread only.
class VideoDownloader final : public platform::Component {
public:
    struct Task {
        std::string Id;
        std::string Url;
        std::filesystem::path PartialPath;
        std::filesystem::path FinalPath;
        std::int64_t Pos = 0;   // bytes on the phone: the partial file's start length + received
        std::int64_t Size = 0;  // the whole video; 0 while unknown
        std::shared_ptr<platform::WebRequest> Request;
        bool Cancelled = false;
    };

    // Ignored when a task for `id` is current or waiting.
    void Enqueue(std::string id, std::string url, std::filesystem::path partialPath,
                 std::filesystem::path finalPath);
    bool IsQueued(const std::string& id) const;
    bool IsDownloading(const std::string& id) const;
    // (Pos, Size) of the current task when it has this id, else (0, 0).
    std::pair<std::int64_t, std::int64_t> Progress(const std::string& id) const;
    // Stops or unqueues the task of `id` and deletes its partial file.
    void Cancel(const std::string& id);
    void CancelAll();

    // The whole video's size as an answer tells it: the total of "Content-Range" (also
    // "bytes */N" of a 416), else "Content-Length" (after `startOffset` when the answer is 206),
    // else 0.
    static std::int64_t TotalSize(const platform::WebRequest& request, std::int64_t startOffset);
    // A decimal 64-bit count with optional white space around it and a leading sign.
    static std::optional<std::int64_t> ParseCount(std::string_view text);

private:
    void StartNext();
    platform::Routine Download(std::shared_ptr<Task> task);
    static void DeletePartial(const Task& task);

    std::shared_ptr<Task> current;
    std::deque<std::shared_ptr<Task>> queue;
};

}  // namespace cadro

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
        std::int64_t Announced = 0;  // the size the catalog checked (HEAD); 0: none
        std::shared_ptr<platform::WebRequest> Request;
        bool Cancelled = false;
    };

    // Ignored when a task for `id` is current or waiting. `announced` (when above 0) is the
    // size the video was checked at: the partial file never grows past it.
    void Enqueue(std::string id, std::string url, std::filesystem::path partialPath,
                 std::filesystem::path finalPath, std::int64_t announced = 0);
    bool IsQueued(const std::string& id) const;
    bool IsDownloading(const std::string& id) const;
    // (Pos, Size) of the current task when it has this id, else (0, 0).
    std::pair<std::int64_t, std::int64_t> Progress(const std::string& id) const;
    // Stops or unqueues the task of `id` and deletes its partial file.
    void Cancel(const std::string& id);
    void CancelAll();

    // The whole video's size as an answer tells it: the total of "Content-Range" (also
    // "bytes */N" of a 416), else "Content-Length" (after `startOffset` when the answer is 206),
    // else 0. A size that is no positive count, or one past MaxSize, is 0 too.
    static std::int64_t TotalSize(const platform::WebRequest& request, std::int64_t startOffset);
    // The size header of an answer that TotalSize could not use although it said something
    // ("Content-Range: bytes 0-9/-5"); empty when it said nothing or something usable.
    static std::string UnusableSize(const platform::WebRequest& request, std::int64_t startOffset);
    // A decimal 64-bit count with optional white space around it and a leading sign.
    static std::optional<std::int64_t> ParseCount(std::string_view text);

    // No trail video comes near it; a larger size from a server is nonsense (1 TiB).
    static constexpr std::int64_t MaxSize = std::int64_t{1} << 40;

private:
    void StartNext();
    platform::Routine Download(std::shared_ptr<Task> task);
    static void DeletePartial(const Task& task);

    std::shared_ptr<Task> current;
    std::deque<std::shared_ptr<Task>> queue;
};

}  // namespace cadro

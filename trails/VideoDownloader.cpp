#include "trails/VideoDownloader.h"

#include <charconv>
#include <system_error>

#include "app/AppLog.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/web/WebRequest.h"

namespace cadro {

namespace fs = std::filesystem;
using platform::WebRequest;

namespace {
// Where the received bytes begin in the video. The partial file is opened so that only a 206
// goes after what it holds; any other answer below 400 rewrites it from byte 0, and an answer of
// 400 or more (or none yet) leaves it untouched.
std::int64_t BodyStart(long code, std::int64_t startOffset) {
    const bool rewritten = code > 0 && code < 400 && code != 206;
    return rewritten ? 0 : startOffset;
}
}  // namespace

std::optional<std::int64_t> VideoDownloader::ParseCount(std::string_view text) {
    const std::string trimmed = platform::Text::Trim(text);
    std::string_view digits = trimmed;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

namespace {
// The total after the last "/" of "Content-Range" ("bytes 0-99/1000", "bytes */1000"), when the
// header has one that is not "*".
std::optional<std::string_view> RangeTotal(const std::string& range) {
    const auto slash = range.rfind('/');
    if (range.empty() || slash == std::string::npos) return std::nullopt;
    const std::string_view total = platform::Text::TrimAscii(std::string_view(range).substr(slash + 1));
    if (total == "*") return std::nullopt;
    return total;
}

bool Usable(std::int64_t size) { return size > 0 && size <= VideoDownloader::MaxSize; }
}  // namespace

std::int64_t VideoDownloader::TotalSize(const WebRequest& request, std::int64_t startOffset) {
    const std::string range = request.ResponseHeader("Content-Range");
    if (const auto total = RangeTotal(range)) {
        // "bytes 0-99/*" says nothing; anything else after the slash is the size or no size.
        if (auto value = ParseCount(*total)) return Usable(*value) ? *value : 0;
    }
    const auto length = ParseCount(request.ResponseHeader("Content-Length"));
    if (!length || *length < 0 || *length > MaxSize) return 0;
    std::int64_t size = *length;
    if (request.ResponseCode() == 206) {
        // Both are at most MaxSize here, so the sum cannot overflow.
        if (startOffset < 0 || startOffset > MaxSize) return 0;
        size += startOffset;
    }
    return Usable(size) ? size : 0;
}

std::string VideoDownloader::UnusableSize(const WebRequest& request, std::int64_t startOffset) {
    if (TotalSize(request, startOffset) > 0) return {};
    const std::string range = request.ResponseHeader("Content-Range");
    if (RangeTotal(range)) return "Content-Range \"" + range + "\"";
    const std::string length = request.ResponseHeader("Content-Length");
    // An empty body ("Content-Length: 0") is no video, but it is an honest answer.
    if (!platform::Text::IsBlank(length) && ParseCount(length).value_or(-1) != 0) {
        return "Content-Length \"" + length + "\"";
    }
    return {};
}

void VideoDownloader::Enqueue(std::string id, std::string url, fs::path partialPath, fs::path finalPath,
                              std::int64_t announced) {
    if (IsQueued(id)) return;
    std::error_code ec;
    fs::create_directories(finalPath.parent_path(), ec);
    if (ec) AppLog::Add("Download folder " + finalPath.parent_path().string() + ": " + ec.message());
    auto task = std::make_shared<Task>();
    task->Id = std::move(id);
    task->Url = std::move(url);
    task->PartialPath = std::move(partialPath);
    task->FinalPath = std::move(finalPath);
    task->Announced = Usable(announced) ? announced : 0;
    queue.push_back(std::move(task));
    StartNext();
}

bool VideoDownloader::IsQueued(const std::string& id) const {
    if (IsDownloading(id)) return true;
    for (const auto& task : queue) {
        if (task->Id == id) return true;
    }
    return false;
}

bool VideoDownloader::IsDownloading(const std::string& id) const { return current && current->Id == id; }

std::pair<std::int64_t, std::int64_t> VideoDownloader::Progress(const std::string& id) const {
    if (!IsDownloading(id)) return {0, 0};
    return {current->Pos, current->Size};
}

void VideoDownloader::StartNext() {
    if (current || queue.empty()) return;
    current = std::move(queue.front());
    queue.pop_front();
    StartRoutine(Download(current));
}

platform::Routine VideoDownloader::Download(std::shared_ptr<Task> task) {
    bool complete = false;
    bool truncate = false;
    // Twice at most: once more from byte 0 when the server will not continue the partial file.
    for (bool restarted = false;;) {
        const std::int64_t startOffset = platform::Files::Length(task->PartialPath).value_or(0);
        task->Pos = startOffset;
        AppLog::Add("Downloading " + task->Url + (startOffset > 0 ? " from " + std::to_string(startOffset) : ""));

        // The body streams into the partial file, never into memory. Resume mode appends a 206
        // only when its range starts at the file's end; a 200 carrying the whole video rewrites
        // the file, so a whole video never lands after partial data. An abort keeps what was
        // written. The file never grows past the size the space was checked for.
        task->Request = WebRequest::Get(task->Url);
        task->Request->RequireHttps()
            .SetTargetFile(task->PartialPath, platform::FileMode::Resume, false)
            .SetHeader("Range", "bytes=" + std::to_string(startOffset) + "-");
        if (task->Announced > 0) task->Request->SetMaxBytes(static_cast<std::uint64_t>(task->Announced));
        task->Request->Send();

        const WebRequest& request = *task->Request;
        while (!request.IsDone()) {
            if (task->Size == 0) task->Size = TotalSize(request, startOffset);
            task->Pos = BodyStart(request.ResponseCode(), startOffset) + static_cast<std::int64_t>(request.DownloadedBytes());
            co_await platform::NextFrame();
        }

        const std::int64_t size = TotalSize(request, startOffset);
        const std::int64_t held = platform::Files::Length(task->PartialPath).value_or(-1);
        if (request.Succeeded()) {
            if (size > 0) task->Size = size;
            task->Pos = BodyStart(request.ResponseCode(), startOffset) + static_cast<std::int64_t>(request.DownloadedBytes());
            complete = task->Size > 0 && task->Pos >= task->Size;
            const std::string unusable = complete ? std::string() : UnusableSize(request, startOffset);
            if (!unusable.empty() && !task->Cancelled) {
                AppLog::Add("Download failed: " + task->Url + ": unusable size in " + unusable);
            }
        } else if (request.ResponseCode() == 416 && size > 0 && held >= size) {
            // The file was already whole (or longer): the server has nothing after its end.
            task->Size = size;
            task->Pos = size;
            complete = true;
            truncate = true;
        } else if (request.ResponseCode() == 416 && startOffset > 0 && !restarted && !task->Cancelled) {
            // The server's file is shorter than the partial one, or it won't say: what we hold is
            // not the start of the video it has now, and resuming would fail at every start.
            AppLog::Add("Download restarts from byte 0: " + task->Url + ": the server refused the range from " +
                        std::to_string(startOffset) + (size > 0 ? " of " + std::to_string(size) : std::string()));
            task->Request.reset();
            std::error_code ec;
            fs::remove(task->PartialPath, ec);
            task->Size = 0;
            restarted = true;
            continue;
        } else if (!task->Cancelled) {
            AppLog::Add("Download failed: " + task->Url + ": HTTP " + std::to_string(request.ResponseCode()) + " " +
                        request.Error());
        }
        task->Request.reset();
        break;
    }

    if (task->Cancelled) {
        DeletePartial(*task);
    } else if (complete) {
        // Any step that fails leaves the partial file for a later resume; the queue goes on.
        std::error_code ec;
        if (truncate) fs::resize_file(task->PartialPath, static_cast<std::uintmax_t>(task->Size), ec);
        if (!ec) fs::remove(task->FinalPath, ec);
        if (!ec) fs::rename(task->PartialPath, task->FinalPath, ec);
        if (ec) {
            AppLog::Add("Download not finished: " + task->FinalPath.string() + ": " + ec.message());
        } else {
            AppLog::Add("Downloaded " + task->FinalPath.string());
        }
    }

    if (current == task) current.reset();
    StartNext();
}

void VideoDownloader::DeletePartial(const Task& task) {
    std::error_code ec;
    fs::remove(task.PartialPath, ec);
    AppLog::Add("Download cancelled: " + task.Url);
}

void VideoDownloader::Cancel(const std::string& id) {
    if (IsDownloading(id)) {
        current->Cancelled = true;
        // The routine deletes the partial file once the network has let go of it.
        if (current->Request) current->Request->Abort();
        return;
    }
    std::deque<std::shared_ptr<Task>> kept;
    std::shared_ptr<Task> removed;
    for (auto& task : queue) {
        if (task->Id == id) {
            removed = std::move(task);
        } else {
            kept.push_back(std::move(task));
        }
    }
    queue = std::move(kept);
    if (removed) DeletePartial(*removed);
}

void VideoDownloader::CancelAll() {
    while (!queue.empty()) {
        const std::shared_ptr<Task> task = std::move(queue.front());
        queue.pop_front();
        DeletePartial(*task);
    }
    if (current) Cancel(current->Id);
}

}  // namespace cadro

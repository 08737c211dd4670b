#include "trails/CacheStorage.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/AppLog.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/Text.h"

namespace cadro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PartialSuffix = platform::Files::PartialSuffix;

// The text from the last '.' of a file name on; empty without one.
std::string_view Extension(std::string_view name) {
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool IsVideoExtension(std::string_view extension) {
    // Lower-casing never makes fewer code points, and every candidate has at least four.
    if (extension.size() < 4) return false;
    const std::string lower = platform::Text::ToLower(extension);
    return std::find(CacheStorage::VideoExtensions.begin(), CacheStorage::VideoExtensions.end(), lower) !=
           CacheStorage::VideoExtensions.end();
}

bool IsNotFound(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Calls onFile(path, size) for every file below `root` at any depth. Folder links are not
// followed (no cycles, nothing outside the tree); a missing folder gives no files silently, any
// other unreadable folder is logged.
template <typename OnFile>
void WalkFiles(const fs::path& root, OnFile&& onFile) {
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::error_code entryError;
            const fs::file_type type = entry.symlink_status(entryError).type();
            if (type == fs::file_type::directory) {
                pending.push_back(entry.path());
                continue;
            }
            if (type == fs::file_type::symlink && entry.is_directory(entryError)) continue;
            const std::uintmax_t size = entry.file_size(entryError);
            onFile(entry.path().native(), entryError ? std::int64_t{0} : static_cast<std::int64_t>(size));
        }
        if (ec && !IsNotFound(ec)) AppLog::Add("Storage: " + dir.string() + ": " + ec.message());
    }
}

void LogClearFailure(const fs::path& path, const std::error_code& ec) {
    AppLog::Add("Clear cache: " + path.string() + ": " + ec.message());
}

bool EmptyFolder(const fs::path& dir);

// Removes a folder with everything in it; a part that cannot go is logged, the rest still goes.
bool RemoveTree(const fs::path& dir) {
    if (!EmptyFolder(dir)) return false;  // the folder itself cannot go then; its content said why
    std::error_code ec;
    fs::remove(dir, ec);
    if (ec) LogClearFailure(dir, ec);
    return !ec;
}

bool EmptyFolder(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (IsNotFound(ec)) return true;
        LogClearFailure(dir, ec);
        return false;
    }
    std::vector<fs::path> folders;
    std::vector<fs::path> files;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        // A link, even to a folder, is removed as a file: never follow it out of the tree.
        (it->symlink_status(typeError).type() == fs::file_type::directory ? folders : files).push_back(it->path());
    }
    bool ok = true;
    if (ec) {
        LogClearFailure(dir, ec);
        ok = false;
    }
    for (const fs::path& folder : folders) ok = RemoveTree(folder) && ok;
    for (const fs::path& file : files) {
        std::error_code removeError;
        fs::remove(file, removeError);
        if (removeError) {
            LogClearFailure(file, removeError);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

fs::path CacheStorage::MusicDir() { return platform::Services::GetPaths().CacheDir() / "music"; }

fs::path CacheStorage::PickDir() { return platform::Services::GetPaths().TempDir() / "picked_music"; }

CacheStorage::Usage CacheStorage::Measure() {
    Usage usage;
    const std::string musicPrefix = (MusicDir() / "").native();
    WalkFiles(platform::Services::GetPaths().CacheDir(), [&](const std::string& path, std::int64_t size) {
        std::string_view name = platform::Text::AfterLast(path, '/');
        const bool partial = platform::Text::EndsWithIgnoreCase(name, PartialSuffix);
        if (partial) name.remove_suffix(PartialSuffix.size());
        const std::string_view extension = Extension(name);
        if (path.compare(0, musicPrefix.size(), musicPrefix) == 0) {
            usage.Music += size;
            if (!partial && extension.size() == 4 && platform::Text::EndsWithIgnoreCase(extension, ".mp3")) ++usage.MusicCount;
        } else if (IsVideoExtension(extension)) {
            usage.Videos += size;
            if (!partial) ++usage.VideoCount;
        } else {
            usage.Other += size;
        }
    });
    WalkFiles(PickDir(), [&](const std::string&, std::int64_t size) { usage.Other += size; });
    return usage;
}

bool CacheStorage::DeleteAll() {
    const bool emptied = EmptyFolder(platform::Services::GetPaths().CacheDir());
    const bool pickEmptied = EmptyFolder(PickDir());
    for (const fs::path& dir : {platform::Services::GetPaths().CacheDir(), MusicDir()}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            LogClearFailure(dir, ec);
            AppLog::Add("Cache cleared, not completely");
            return false;
        }
    }
    const bool ok = emptied && pickEmptied;
    AppLog::Add(ok ? "Cache cleared" : "Cache cleared, not completely");
    return ok;
}

}  // namespace cadro

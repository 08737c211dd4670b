// The real `cadro` binary with its window on Qt's offscreen platform, in folders of its own,
// driven from inside its process by the tests' Qt plug-in (UiDriverPlugin.cpp) as a rider's clicks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "platform/SqliteSettingsStore.h"
#include "platform/testing/SteppedHost.h"
#include "ui/MeTab.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using cadro::MeTab;

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& file, std::size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
}

struct Ended {
    bool exited = false;  // false: still running after the bound, then killed
    int status = -1;      // the exit status, or 128 + the signal
};

// Runs `program` with the environment changed by `set` (an empty value removes the variable),
// its output and errors into `log`, and waits for its end at most `bound`.
Ended RunProgram(const std::string& program, const std::map<std::string, std::string>& set, const fs::path& log,
          std::chrono::milliseconds bound) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!set.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : set) {
        if (!value.empty()) environment.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string name = program;
    char* argv[] = {name.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Ended ended;
    if (spawned != 0) return ended;
    // Its end as a readable descriptor: waited on without polling.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd done{handle, POLLIN, 0};
    ended.exited = handle >= 0 && ::poll(&done, 1, static_cast<int>(bound.count())) == 1;
    if (!ended.exited) ::kill(pid, SIGKILL);
    if (handle >= 0) ::close(handle);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ended;
}

// Every regular file below `root`, relative to it.
std::set<std::string> FilesBelow(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
    }
    return files;
}

// A rider with downloaded trail files and music, as a guest, opens the me tab: its storage lines
// measure the real cache folder; "Clear" in the confirmation empties it and ends the app, whose
// process exits 0 with the data folder holding the settings alone, as they were.
TEST(UiRealAppProcess, ClearingTheCacheLeavesTheSettingsOnlyAndTheAppExitsZero) {
    cadro::testing::EnsureApplication();
    platform::testing::TempFolder home;
    const fs::path data = home.Path() / "data";
    const fs::path cache = data / "local_cache";
    {
        fs::create_directories(data);
        std::string error;
        auto settings = platform::SqliteSettingsStore::Open(data / "settings.db", error);
        ASSERT_TRUE(settings) << error;
        settings->SetString("custom_group", "Alps crew");
    }
    constexpr std::size_t MiB = 1024 * 1024;
    Write(cache / "demo" / "forest-road" / "video.mp4", 3 * MiB);
    Write(cache / "demo" / "forest-road" / "cover.jpg", 2000);
    Write(cache / "demo" / "coast-highway" / "video.mp4.downloading", MiB / 2);
    Write(cache / "music" / "One.mp3", MiB);
    Write(cache / "music" / "Two.mp3", MiB / 2);
    Write(home.Path() / "tmp" / "picked_music" / "Three.mp3", 1000);

    const std::string videos = MeTab::Size(3 * MiB + MiB / 2) + MeTab::Count(1, "video");
    const std::string music = MeTab::Size(MiB + MiB / 2) + MeTab::Count(2, "track");
    const std::vector<std::string> steps = {
        "tap guest",
        "tap tab-me",
        "see storage-videos " + videos,
        "see storage-music " + music,
        "tap clear-cache",
        "button Clear",
    };
    std::string script;
    for (const std::string& step : steps) script += step + "\n";
    const fs::path report = home.Path() / "report.txt";
    const fs::path log = home.Path() / "log.txt";
    cadro::testing::RefusingPort refusing;
    const std::string nowhere = std::to_string(refusing.Port());
    const Ended ended = RunProgram(CADRO_APP_EXE,
                            {{"QT_QPA_PLATFORM", "offscreen"},
                             {"QT_PLUGIN_PATH", CADRO_UI_DRIVER_DIR},
                             {"QT_QPA_GENERIC_PLUGINS", "cadrouidriver"},
                             {"CADRO_UI_STEPS", script},
                             {"CADRO_UI_REPORT", report.string()},
                             {"CADRO_DATA_DIR", data.string()},
                             {"CADRO_TEMP_DIR", (home.Path() / "tmp").string()},
                             {"HOME", home.Path().string()},
                             {"XDG_CONFIG_HOME", (home.Path() / "config").string()},
                             {"XDG_DATA_HOME", (home.Path() / "share").string()},
                             {"XDG_CACHE_HOME", (home.Path() / "cache").string()},
                             {"DBUS_SESSION_BUS_ADDRESS", ""},
                             {"CADRO_BLE", "sim"},
                             {"SDL_AUDIODRIVER", "dummy"},
                             // No server: talk and web requests are refused at once.
                             {"CADRO_COMM_PORT", nowhere},
                             {"CADRO_CONNECT_TO", "localhost:443:127.0.0.1:" + nowhere}},
                            log, std::chrono::seconds(60));
    const std::string why = "\nsteps:\n" + Read(report) + "app output:\n" + Read(log);
    ASSERT_TRUE(ended.exited) << "still running after a minute" << why;
    EXPECT_EQ(ended.status, 0) << why;
    std::string done;
    for (const std::string& step : steps) done += "done " + step + "\n";
    EXPECT_EQ(Read(report), done);
    EXPECT_NE(Read(log).find("Cache cleared\n"), std::string::npos);

    EXPECT_EQ(FilesBelow(data), std::set<std::string>{"settings.db"});
    EXPECT_TRUE(FilesBelow(home.Path() / "tmp").empty()) << "the picked copies go too";
    std::string error;
    auto settings = platform::SqliteSettingsStore::Open(data / "settings.db", error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->GetString("custom_group"), "Alps crew") << "the settings are kept as they were";
}

}  // namespace

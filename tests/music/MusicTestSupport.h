#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "music/MusicAccount.h"
#include "platform/picker/CadroMusicPicker.h"

namespace music_test {

// An account whose login the test sets; Expire logs out and raises Changed, as the real one does.
class FakeAccount final : public cadro::MusicAccount {
public:
    bool IsLoggedIn() const override { return loggedIn; }
    std::string Server() const override { return server; }
    std::int64_t UserId() const override { return userId; }
    std::optional<std::string> AuthorizationHeader() const override {
        if (!loggedIn) return std::nullopt;
        return "Bearer " + token;
    }
    void Expire() override {
        ++expired;
        if (!loggedIn) return;
        loggedIn = false;
        changed.Raise();
    }
    platform::Event<>& Changed() override { return changed; }

    // Logs in (or changes the identity) and tells the subscribers.
    void LogIn(std::string host = "localhost", std::int64_t id = 7) {
        loggedIn = true;
        server = std::move(host);
        userId = id;
        changed.Raise();
    }
    void LogOut() {
        loggedIn = false;
        changed.Raise();
    }

    bool loggedIn = false;
    std::string server = "localhost";
    std::int64_t userId = 7;
    std::string token = "t0ken";
    int expired = 0;

private:
    platform::Event<> changed;
};

// A picker plug-in driven by the test: "pick" answers `opens`, "poll" hands out `answers` in turn
// (nullopt while "the rider is choosing").
class ScriptedPicker final : public platform::android::CadroMusicPicker {
public:
    bool pick(const std::string& dir) override {
        picks.push_back(dir);
        return opens;
    }
    std::optional<std::string> poll() override {
        ++polls;
        if (answers.empty()) return std::nullopt;
        std::optional<std::string> answer = answers.front();
        answers.pop_front();
        return answer;
    }

    bool opens = true;
    std::deque<std::optional<std::string>> answers;
    std::vector<std::string> picks;
    int polls = 0;
};

}  // namespace music_test

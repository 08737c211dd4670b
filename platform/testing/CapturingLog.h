/*
 * In-memory log sinks for tests and benchmarks: one stores lines by level, the other discards
 * them. Each storing override hands its own list to Add, and writers and readers share one mutex,
 * so a test can check lines while other threads still log. Order is kept within a level, not
 * between levels.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Log.h"

namespace platform::testing {

// Keeps every line; any thread may log.
class CapturingLog final : public Log {
public:
    void Info(std::string_view line) override { Add(infos, line); }
    void Warning(std::string_view line) override { Add(warnings, line); }
    void Error(std::string_view line) override { Add(errors, line); }
    void Debug(std::string_view line) override { Add(debugs, line); }

    std::vector<std::string> Infos() const {
        // The returned copy is made before the guard unlocks, so later logging or Clear does not
        // change it.
        std::lock_guard guard(lock);
        return infos;
    }
    std::vector<std::string> Warnings() const {
        std::lock_guard guard(lock);
        return warnings;
    }
    std::vector<std::string> Errors() const {
        std::lock_guard guard(lock);
        return errors;
    }
    std::vector<std::string> Debugs() const {
        std::lock_guard guard(lock);
        return debugs;
    }
    // True when some info line contains `part`.
    bool HasInfo(std::string_view part) const { return Contains(infos, part); }
    bool HasError(std::string_view part) const { return Contains(errors, part); }
    void Clear() {
        std::lock_guard guard(lock);
        infos.clear();
        warnings.clear();
        errors.clear();
        debugs.clear();
    }

private:
    void Add(std::vector<std::string>& into, std::string_view line) {
        std::lock_guard guard(lock);
        // Copies the text, since the view may point at a buffer that ends with the call.
        into.emplace_back(line);
    }
    // Locks here, so a caller must not already hold `lock`: std::mutex is not recursive. An empty
    // `part` matches any stored line, but an empty list still gives false.
    bool Contains(const std::vector<std::string>& lines, std::string_view part) const {
        std::lock_guard guard(lock);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    mutable std::mutex lock;  // guards the lists
    std::vector<std::string> infos;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    std::vector<std::string> debugs;
};

// Drops every line (for benchmarks).
class DiscardingLog final : public Log {
public:
    void Info(std::string_view) override {}
    void Warning(std::string_view) override {}
    void Error(std::string_view) override {}
};

}  // namespace platform::testing

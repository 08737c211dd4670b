#pragma once

#include <mutex>
#include <string_view>

namespace platform {

// The platform's log: where the app log's lines and the host's own diagnostics end up.
class Log {
public:
    virtual ~Log() = default;
    virtual void Info(std::string_view line) = 0;
    virtual void Warning(std::string_view line) = 0;
    virtual void Error(std::string_view line) = 0;
};

// Desktop log: one line per call on stderr. Any thread may call it.
class StderrLog final : public Log {
public:
    void Info(std::string_view line) override;
    void Warning(std::string_view line) override;
    void Error(std::string_view line) override;

private:
    std::mutex write_lock;  // keeps lines from different threads whole
};

// Writes the exception being handled (call only inside a catch block) to the platform log.
// `where` says which step threw, e.g. "Update of TrailCatalog".
void LogCurrentException(std::string_view where) noexcept;

}  // namespace platform

#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// The platform's log: where the app log's lines and the host's own diagnostics end up.
class Log {
public:
    virtual ~Log() = default;
    virtual void Info(std::string_view line) = 0;
    virtual void Warning(std::string_view line) = 0;
    virtual void Error(std::string_view line) = 0;
    // Detail only worth reading when chasing a fault; a log may drop it.
    virtual void Debug(std::string_view line) { (void)line; }
};

// `text` as one harmless log line: whatever could break the line, forge another or reach the
// terminal as a command is written as an escape. That is C0 and C1 controls and DEL ("\n", "\r",
// "\t", else "\x1b" or "\u009b"), line and paragraph separators and bidirectional marks,
// embeddings and isolates ("\u202e"), and each byte that is not part of UTF-8 ("\xff"). All else
// stays, a backslash too: the result escaped again is unchanged. Any thread.
std::string EscapeForLog(std::string_view text);
void AppendEscapedForLog(std::string& out, std::string_view text);

// Desktop log: one line per call on stderr, escaped as above. Any thread may call it.
class StderrLog final : public Log {
public:
    void Info(std::string_view line) override;
    void Warning(std::string_view line) override;
    void Error(std::string_view line) override;
    // Written only when CADRO_LOG_DEBUG is set.
    void Debug(std::string_view line) override;

private:
    std::mutex write_lock;  // keeps lines from different threads whole
};

// Writes the exception being handled (call only inside a catch block) to the platform log.
// `where` says which step threw, e.g. "Update of TrailCatalog".
void LogCurrentException(std::string_view where) noexcept;

}  // namespace platform

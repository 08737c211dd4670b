#pragma once

// Child programs started without a shell, their input from /dev/null.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cadro::server {

// Starts args[0] (searched on PATH). Its stdout goes to stdoutFd, or /dev/null when that is -1;
// its stderr to the file `errors` (truncated), or /dev/null when that is empty. -1 when it could not start.
pid_t StartProcess(const std::vector<std::string>& args, int stdoutFd, const std::filesystem::path& errors);

// Waits for the child: its exit code, or -1 when it did not exit normally.
int WaitForExit(pid_t pid);

}  // namespace cadro::server

/*
 * Works out the app's data, cache and temporary folders and creates them on request. For each base
 * folder, FromEnvironment tries the app's own variable, then the XDG one, then a place under Home;
 * no folder is made until EnsureExist.
 */
#include "platform/Paths.h"

#include <cstdlib>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {
fs::path FromEnv(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, so callers need only test for an empty
    // path.
    return value && *value ? fs::path(value) : fs::path();
}

fs::path Home() {
    fs::path home = FromEnv("HOME");
    return home.empty() ? fs::temp_directory_path() : home;
}
}  // namespace

// cacheDir reads this->dataDir because the parameter has been moved from by then; dataDir must
// stay declared before cacheDir.
Paths::Paths(fs::path dataDir, fs::path tempDir)
    : dataDir(std::move(dataDir)), cacheDir(this->dataDir / "local_cache"), tempDir(std::move(tempDir)) {}

Paths Paths::FromEnvironment() {
    fs::path data = FromEnv("CADRO_DATA_DIR");
    if (data.empty()) {
        fs::path base = FromEnv("XDG_DATA_HOME");
        data = (base.empty() ? Home() / ".local" / "share" : base) / "cadro";
    }
    fs::path temp = FromEnv("CADRO_TEMP_DIR");
    if (temp.empty()) {
        fs::path base = FromEnv("XDG_CACHE_HOME");
        temp = (base.empty() ? Home() / ".cache" : base) / "cadro" / "tmp";
    }
    return Paths(data, temp);
}

bool Paths::EnsureExist(std::string& error) const {
    for (const fs::path* dir : {&dataDir, &cacheDir, &tempDir}) {
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) {
            error = dir->string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

}  // namespace platform

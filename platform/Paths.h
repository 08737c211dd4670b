#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The app's folders: the persistent data folder, the cache folder inside it ("local_cache"),
// and the platform's temporary folder for the app.
class Paths {
public:
    Paths(std::filesystem::path dataDir, std::filesystem::path tempDir);

    // Desktop: $CADRO_DATA_DIR, else $XDG_DATA_HOME/cadro (~/.local/share/cadro); temporary:
    // $CADRO_TEMP_DIR, else $XDG_CACHE_HOME/cadro/tmp (~/.cache/cadro/tmp).
    static Paths FromEnvironment();

    const std::filesystem::path& DataDir() const { return dataDir; }
    const std::filesystem::path& CacheDir() const { return cacheDir; }
    const std::filesystem::path& TempDir() const { return tempDir; }

    // Creates the three folders; false with `error` set when one cannot be made.
    [[nodiscard]] bool EnsureExist(std::string& error) const;

private:
    std::filesystem::path dataDir;
    std::filesystem::path cacheDir;
    std::filesystem::path tempDir;
};

}  // namespace platform

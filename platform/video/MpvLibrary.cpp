/*
 * Opens libmpv at run time and fills a table with the addresses of its functions. A request first
 * looks in a map of tables already made; otherwise it opens the library, looks up each symbol,
 * then compares API versions. Only a table that passes all these steps enters the map, so callers
 * get either a complete table or null with the reason in `error`.
 */
#include "platform/video/MpvLibrary.h"

#include <dlfcn.h>

#include <map>
#include <memory>

namespace platform {

namespace {

// Keeps only the first absent symbol in `missing`, so one check after a run of lookups covers them
// all and the error names the earliest gap.
template <typename Function>
bool Find(void* library, const char* symbol, Function& into, std::string& missing) {
    into = reinterpret_cast<Function>(dlsym(library, symbol));
    if (!into && missing.empty()) missing = symbol;
    return into != nullptr;
}

}  // namespace

const char* MpvLibrary::DefaultName() { return CADRO_MPV_LIBRARY; }

const MpvLibrary* MpvLibrary::Load(const std::string& name, std::string& error) {
    // Failures are not kept: a library installed since is found on the next try.
    static std::map<std::string, std::unique_ptr<MpvLibrary>> loaded;
    // The key is the exact text of `name`: a soname and a path to the same library get separate
    // tables.
    if (const auto found = loaded.find(name); found != loaded.end()) return found->second.get();
    // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL keeps
    // mpv's symbols from resolving references in libraries loaded afterwards.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        error = "the video library " + name + " could not be loaded" + (why ? std::string(": ") + why : "");
        return nullptr;
    }
    auto library = std::make_unique<MpvLibrary>();
    std::string missing;
    Find(handle, "mpv_client_api_version", library->client_api_version, missing);
    Find(handle, "mpv_error_string", library->error_string, missing);
    Find(handle, "mpv_create", library->create, missing);
    Find(handle, "mpv_initialize", library->initialize, missing);
    Find(handle, "mpv_terminate_destroy", library->terminate_destroy, missing);
    Find(handle, "mpv_set_option_string", library->set_option_string, missing);
    Find(handle, "mpv_request_log_messages", library->request_log_messages, missing);
    Find(handle, "mpv_observe_property", library->observe_property, missing);
    Find(handle, "mpv_set_wakeup_callback", library->set_wakeup_callback, missing);
    Find(handle, "mpv_wait_event", library->wait_event, missing);
    Find(handle, "mpv_command", library->command, missing);
    Find(handle, "mpv_command_ret", library->command_ret, missing);
    Find(handle, "mpv_free_node_contents", library->free_node_contents, missing);
    Find(handle, "mpv_set_property", library->set_property, missing);
    Find(handle, "mpv_set_property_async", library->set_property_async, missing);
    Find(handle, "mpv_get_property", library->get_property, missing);
    Find(handle, "mpv_render_context_create", library->render_context_create, missing);
    Find(handle, "mpv_render_context_set_update_callback", library->render_context_set_update_callback, missing);
    Find(handle, "mpv_render_context_update", library->render_context_update, missing);
    Find(handle, "mpv_render_context_render", library->render_context_render, missing);
    Find(handle, "mpv_render_context_free", library->render_context_free, missing);
    // Must come before the version check, which calls through one of these pointers.
    if (!missing.empty()) {
        error = "the video library " + name + " has no " + missing;
        return nullptr;
    }
    // The major version changes only when calls or structures change incompatibly.
    const unsigned long version = library->client_api_version();
    // The major version sits above the low 16 bits: 0x20003 is 2.3, and matches any 2.x.
    if ((version >> 16) != (MPV_CLIENT_API_VERSION >> 16)) {
        error = "the video library " + name + " has API version " + std::to_string(version >> 16) + "." +
                std::to_string(version & 0xffff) + ", Cadro needs " + std::to_string(MPV_CLIENT_API_VERSION >> 16) +
                ".x";
        return nullptr;
    }
    // The map owns the table, and later insertions do not move it, so the returned pointer stays
    // valid.
    return loaded.emplace(name, std::move(library)).first->second.get();
}

}  // namespace platform

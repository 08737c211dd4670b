#pragma once

#include <mpv/client.h>
#include <mpv/render.h>

#include <string>

namespace platform {

// The libmpv functions the player and its layer use, looked up in the library loaded at run time:
// linking it would map libmpv and the couple of hundred libraries it needs into every run, ride
// or not.
struct MpvLibrary {
    decltype(&mpv_client_api_version) client_api_version = nullptr;
    decltype(&mpv_error_string) error_string = nullptr;
    decltype(&mpv_create) create = nullptr;
    decltype(&mpv_initialize) initialize = nullptr;
    decltype(&mpv_terminate_destroy) terminate_destroy = nullptr;
    decltype(&mpv_set_option_string) set_option_string = nullptr;
    decltype(&mpv_request_log_messages) request_log_messages = nullptr;
    decltype(&mpv_observe_property) observe_property = nullptr;
    decltype(&mpv_set_wakeup_callback) set_wakeup_callback = nullptr;
    decltype(&mpv_wait_event) wait_event = nullptr;
    decltype(&mpv_command) command = nullptr;
    decltype(&mpv_command_ret) command_ret = nullptr;
    decltype(&mpv_free_node_contents) free_node_contents = nullptr;
    decltype(&mpv_set_property) set_property = nullptr;
    decltype(&mpv_set_property_async) set_property_async = nullptr;
    decltype(&mpv_get_property) get_property = nullptr;
    decltype(&mpv_render_context_create) render_context_create = nullptr;
    decltype(&mpv_render_context_set_update_callback) render_context_set_update_callback = nullptr;
    decltype(&mpv_render_context_update) render_context_update = nullptr;
    decltype(&mpv_render_context_render) render_context_render = nullptr;
    decltype(&mpv_render_context_free) render_context_free = nullptr;

    // The library the build found (its soname).
    static const char* DefaultName();

    // Loads `name` (a soname or a path) once per process and never unloads it: mpv keeps threads
    // and global state. Null, with `error` saying why, when the library or one of the functions
    // is missing or its major API version is not the one built against. Main thread only.
    static const MpvLibrary* Load(const std::string& name, std::string& error);
};

}  // namespace platform

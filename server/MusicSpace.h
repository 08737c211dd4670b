#pragma once

// The riders' music spaces: per user, MP3 files in dataDir/music/<user id>/ under names the
// server makes (never the client's), with their names and sizes in the store.
//
//   GET  /api/music/list.php          200 {"tracks": [{"name", "size"}...], "max_track_bytes",
//                                     "quota_bytes", "used_bytes"}
//   POST /api/music/upload.php?name=  the body is the MP3, streamed to a temporary file; 201
//                                     {"used_bytes"}; 409 the name exists (exact comparison);
//                                     400 not a plain ".mp3" name; 413 over max_track_bytes (from
//                                     Content-Length before the body is read, else when it runs
//                                     over); 415 not MP3 bytes; 507 over the user's quota or the
//                                     server's total (the name's 409 comes first on both the head
//                                     and the insert)
//   GET  /api/music/file.php?name=    200 the file (Content-Length, Range), 404
//   POST /api/music/delete.php        {"name"}: 204 deleted, 404 not there, 400 a bad body, 415
//                                     not application/json
// Every route answers 401 {"error": "invalid_token"} without a live bearer token.
//
// Threads: the handlers run on the HTTPS workers, several at once; the store serialises the
// metadata, and the check against the quota and the insert happen in one transaction.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/HttpApi.h"

namespace cadro::server {

// The user id of a live bearer token; nullopt for an unknown or expired one.
using TokenLookup = std::function<std::optional<int64_t>(const std::string& token)>;

// The longest track name, in bytes of UTF-8.
inline constexpr size_t MaxMusicNameBytes = 255;

// A name a track may be stored under: valid UTF-8, 1 to 255 bytes, no "/", "\" or control
// character (NUL included), not starting with ".", ending in ".mp3" in any letter case.
bool IsMusicName(std::string_view name);
// True when `head` (the first bytes of a file) starts with an ID3 tag or an MPEG audio frame.
bool LooksLikeMp3(std::string_view head);

// `total_bytes`: all users' tracks together; unset, half the size of the data folder's file
// system; 0, no limit.
std::vector<HttpRoute> MusicRoutes(const ApiContext& context, TokenLookup user_of_token,
                                   std::optional<uint64_t> total_bytes = std::nullopt);

// Stores `file` (moved, or copied when it cannot be moved) as `name` in `user_id`'s space, as an
// upload does, without the limits: for the demo data. The error text, empty on success.
std::string AddMusicTrack(Store& store, const std::filesystem::path& data_dir, int64_t user_id,
                          std::string_view name, const std::filesystem::path& file);

}  // namespace cadro::server

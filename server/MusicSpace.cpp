/*
 * Serves each user's MP3 space over HTTP: list, upload, download and delete routes share one Space
 * object, which keeps track rows in the store and the bytes in files named by random hex. A
 * request first has its token turned into a user id, then its track name is used only as a bound
 * SQL value, so no client text reaches a path. An upload is checked at its head, checked again
 * once the body is on disk, moved into the user's folder and only then recorded. Quota and
 * duplicate checks run in the same transaction as the insert, which makes that step the deciding
 * one.
 */
#include "server/MusicSpace.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

#include "server/Store.h"

namespace cadro::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view Prefix = "/api/music/";

// SQLITE_TRANSIENT makes SQLite take its own copy, so `text` may go away once this returns. The
// length is passed along, so the view needs no terminating NUL.
void BindText(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* s, int column) {
  // The text is fetched before its byte count because sqlite3_column_text may convert the value,
  // and the count must describe the converted form. An SQL NULL gives a null pointer and so an
  // empty string.
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

void Error(HttpResponse& response, int status, std::string_view code) { response.Json(status, {{"error", code}}); }

// The next code point of valid UTF-8 at `i` (moving past it), or nullopt for a malformed,
// overlong or surrogate sequence.
std::optional<char32_t> NextCodePoint(std::string_view text, size_t& i) {
  // Needs `i` below text.size(). On failure `i` stays where it was.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  // The mask drops the length marker from the lead byte. For C3 A9 the length is 2, the mask 0x7F
  // >> 2 = 0x1F and the lead leaves 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80 decodes
  // to 0, below 0x80, so this overlong form of NUL is refused.
  static constexpr char32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < Smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

// Only ASCII letters are folded, so the result does not depend on the locale.
bool EndsWithMp3(std::string_view name) {
  constexpr std::string_view Mp3 = ".mp3";
  if (name.size() < Mp3.size()) return false;
  for (size_t k = 0; k < Mp3.size(); ++k) {
    char c = name[name.size() - Mp3.size() + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != Mp3[k]) return false;
  }
  return true;
}

// A fresh name for a stored file: 128 random bits, so neither clients nor other users can guess
// or collide with it.
std::string NewFileName() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // Two hex digits per byte and the NUL that sodium_bin2hex appends: 33 characters for 16 bytes.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex) + ".mp3";
}

// Moves `from` to `to`, copying when they are on different file systems.
std::error_code MoveFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  // Success leaves here too, as a clear `ec` is not cross_device_link. Only a move between file
  // systems goes on to the copy.
  if (ec != std::errc::cross_device_link) return ec;
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::none, ec);
  std::error_code ignored;
  if (ec) {
    // A copy that broke off may have left a partial target.
    fs::remove(to, ignored);
    return ec;
  }
  // The target is complete by now, so a source that cannot be removed does not turn the move into
  // a failure.
  fs::remove(from, ignored);
  return {};
}

struct Track {
  std::string name;
  int64_t size = 0;
};

// Serves both as a forecast (Refusal, Precheck), where Yes means the track may be stored, and as
// the outcome of Insert and Add, where it means that it was.
enum class Stored { Yes, Exists, OverQuota, Failed };

// Refusals shared by an upload's head and its insert, in the one order both use: a name that
// exists is 409 whatever space is left, so a client can tell a track is already there.
struct Usage {
  bool exists = false;
  uint64_t user = 0;   // the user's tracks
  uint64_t total = 0;  // everyone's
};
// Yields exactly one row, even for a user without tracks: SUM over no rows is NULL, which COALESCE
// turns into 0. ?1 appears twice but is bound once.
constexpr const char* UsageSql =
    "SELECT EXISTS (SELECT 1 FROM music_tracks WHERE user_id = ?1 AND name = ?2), "
    "(SELECT COALESCE(SUM(size), 0) FROM music_tracks WHERE user_id = ?1), "
    "(SELECT COALESCE(SUM(size), 0) FROM music_tracks)";

// The space's metadata in the store and its files under root/<user id>/.
class Space {
 public:
  Space(Store& store, fs::path root, uint64_t quota, uint64_t max_track, uint64_t total = 0)
      : store(store), root(std::move(root)), quota(quota), max_track(max_track), total(total) {}

  // Held by reference, so the store must outlive the Space and the route handlers that share it.
  // The other members are const, which lets several workers use one Space without a lock of its
  // own.
  Store& store;
  const fs::path root;
  const uint64_t quota;      // per user; 0: none
  const uint64_t max_track;  // 0: none
  const uint64_t total;      // all users; 0: none

  // Takes the caller's session rather than opening a transaction, so Insert can read the usage and
  // add the row in one transaction.
  static bool ReadUsage(Store::Session& session, int64_t user, std::string_view name, Usage& usage) {
    return session.Run(UsageSql,
                       [&](sqlite3_stmt* s) {
                         sqlite3_bind_int64(s, 1, user);
                         BindText(s, 2, name);
                       },
                       [&](sqlite3_stmt* s) {
                         usage.exists = sqlite3_column_int(s, 0) != 0;
                         usage.user = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
                         usage.total = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
                       });
  }

  // What adding `size` bytes as `name` would meet: Yes when it may be stored.
  Stored Refusal(const Usage& usage, uint64_t size) const {
    if (usage.exists) return Stored::Exists;
    // Reaching a limit exactly is allowed: with a quota of 100 and 90 in use, 10 more bytes fit
    // and 11 do not.
    if ((quota > 0 && usage.user + size > quota) || (total > 0 && usage.total + size > total))
      return Stored::OverQuota;
    return Stored::Yes;
  }

  // The refusal an upload of `size` bytes as `name` would meet now, before its body is read.
  Stored Precheck(int64_t user, std::string_view name, uint64_t size) {
    // The answer holds only for this moment, since another upload may take the name or the space
    // while the body arrives. Insert therefore checks again.
    Usage usage;
    bool ok = store.Transact([&](Store::Session& session) { return ReadUsage(session, user, name, usage); });
    return ok ? Refusal(usage, size) : Stored::Failed;
  }

  fs::path UserDir(int64_t user) const { return root / std::to_string(user); }

  // An empty vector means the user has no tracks, nullopt that the store failed. `used` is summed
  // from the same rows, so it matches the list.
  std::optional<std::vector<Track>> List(int64_t user, uint64_t& used) {
    std::vector<Track> tracks;
    used = 0;
    bool ok = store.Transact([&](Store::Session& session) {
      return session.Run("SELECT name, size FROM music_tracks WHERE user_id = ?1 ORDER BY name",
                         [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, user); },
                         [&](sqlite3_stmt* s) {
                           tracks.push_back({ColumnText(s, 0), sqlite3_column_int64(s, 1)});
                           used += static_cast<uint64_t>(sqlite3_column_int64(s, 1));
                         });
    });
    if (!ok) return std::nullopt;
    return tracks;
  }

  // The stored file of `name`, if the user has that track.
  std::optional<fs::path> FileOf(int64_t user, std::string_view name) {
    // Stays unset when no row matches, as the row callback then never runs. Whether the file is on
    // disk is left to the caller.
    std::optional<fs::path> file;
    store.Transact([&](Store::Session& session) {
      return session.Run("SELECT file FROM music_tracks WHERE user_id = ?1 AND name = ?2",
                         [&](sqlite3_stmt* s) {
                           sqlite3_bind_int64(s, 1, user);
                           BindText(s, 2, name);
                         },
                         [&](sqlite3_stmt* s) { file = UserDir(user) / ColumnText(s, 0); });
    });
    return file;
  }

  // Adds the row unless the name exists or the quota (when `check_quota`) would be passed;
  // `used` is the space in use afterwards.
  Stored Insert(int64_t user, std::string_view name, const std::string& file, uint64_t size, bool check_quota,
                uint64_t& used) {
    // The transaction's bool cannot tell a refusal from a store error, so the reason travels in
    // `result`. It starts as Failed to cover each early return that does not set it.
    Stored result = Stored::Failed;
    store.Transact([&](Store::Session& session) {
      Usage usage;
      if (!ReadUsage(session, user, name, usage)) return false;
      // Set before the refusal check, so a refused caller still learns the space in use.
      used = usage.user;
      Stored refusal = Refusal(usage, size);
      // Without `check_quota` only the limits are waived; a name that exists is refused either
      // way.
      if (refusal == Stored::Exists || (check_quota && refusal == Stored::OverQuota)) {
        result = refusal;
        return false;
      }
      if (!session.Run("INSERT INTO music_tracks (user_id, name, file, size, created) "
                       "VALUES (?1, ?2, ?3, ?4, strftime('%s', 'now'))",
                       [&](sqlite3_stmt* s) {
                         sqlite3_bind_int64(s, 1, user);
                         BindText(s, 2, name);
                         BindText(s, 3, file);
                         sqlite3_bind_int64(s, 4, static_cast<int64_t>(size));
                       }))
        return false;
      // The usage was read before the row was added, so the new track is counted here.
      used += size;
      result = Stored::Yes;
      return true;
    });
    return result;
  }

  // Takes the track out of the store; its file, for the caller to remove.
  std::optional<fs::path> Remove(int64_t user, std::string_view name) {
    std::optional<fs::path> file;
    store.Transact([&](Store::Session& session) {
      // Both statements use the same two parameters, so they look up and delete the same row.
      const auto bind = [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, user);
        BindText(s, 2, name);
      };
      if (!session.Run("SELECT file FROM music_tracks WHERE user_id = ?1 AND name = ?2", bind,
                       [&](sqlite3_stmt* s) { file = UserDir(user) / ColumnText(s, 0); }))
        return false;
      // No such track: there is nothing to delete, and the unset `file` tells the caller so.
      if (!file) return true;
      return session.Run("DELETE FROM music_tracks WHERE user_id = ?1 AND name = ?2", bind);
    });
    return file;
  }

  // Moves `from` into the user's folder under a new name and records it.
  Stored Add(int64_t user, std::string_view name, const fs::path& from, uint64_t size, bool check_quota,
             uint64_t& used, std::string& error) {
    // The file is put in place before its row is written, so a listed track does not point at a
    // file still being copied. A refused or failed insert removes the file again. `from` is gone
    // after a successful move even if the insert then refuses, so callers cannot retry with it.
    std::error_code ec;
    fs::create_directories(UserDir(user), ec);
    const std::string file = NewFileName();
    const fs::path target = UserDir(user) / file;
    if (!ec) ec = MoveFile(from, target);
    if (ec) {
      error = "cannot store " + target.string() + ": " + ec.message();
      return Stored::Failed;
    }
    Stored stored = Insert(user, name, file, size, check_quota, used);
    if (stored != Stored::Yes) fs::remove(target, ec);
    // Exists and OverQuota leave `error` empty, because the returned value already says it all.
    if (stored == Stored::Failed) error = "cannot record the track";
    return stored;
  }
};

std::optional<uint64_t> ContentLength(const HttpRequest& head) {
  auto text = head.Header("content-length");
  // At most 19 digits, so the sum below cannot overflow: 9999999999999999999 is still under the
  // 64-bit maximum of 18446744073709551615. A missing or malformed length gives nullopt, which
  // callers treat as unknown.
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::string HeadOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Ten bytes are as much as LooksLikeMp3 looks at, the size of an ID3v2 header. A shorter file
  // gives a shorter string, and one that cannot be opened an empty one.
  std::string head(10, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

}  // namespace

bool IsMusicName(std::string_view name) {
  // The empty check comes first because front() needs at least one character.
  if (name.empty() || name.size() > MaxMusicNameBytes || name.front() == '.' || !EndsWithMp3(name)) return false;
  for (size_t i = 0; i < name.size();) {
    auto cp = NextCodePoint(name, i);
    // NextCodePoint moves `i` on, so the loop has no step of its own. 0x7F to 0x9F are DEL and the
    // C1 controls, which are tested as code points because in UTF-8 the latter take two bytes.
    if (!cp || *cp == '/' || *cp == '\\' || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

bool LooksLikeMp3(std::string_view head) {
  // char may be signed, in which case a raw 0xFF would compare as -1.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  // ID3v2: "ID3", a major version 2 to 4, a revision, flags and a four-byte size whose bytes
  // keep their top bit clear.
  if (head.size() >= 10 && head.substr(0, 3) == "ID3") {
    if (byte(3) < 2 || byte(3) > 4 || byte(4) == 0xFF) return false;
    for (size_t i = 6; i < 10; ++i)
      if (byte(i) & 0x80) return false;
    return true;
  }
  // An MPEG audio frame header: 11 sync bits, a version other than the reserved 01, a layer, a
  // bit rate index other than 1111 and a sample rate index other than 11.
  if (head.size() < 4 || byte(0) != 0xFF || (byte(1) & 0xE0) != 0xE0) return false;
  // For the bytes FF FB 90, 0xFB gives version 3 and layer 1, and 0x90 gives bit rate index 9 and
  // sample rate index 0, so the header is accepted.
  const unsigned version = (byte(1) >> 3) & 3, layer = (byte(1) >> 1) & 3;
  const unsigned bitrate = byte(2) >> 4, rate = (byte(2) >> 2) & 3;
  return version != 1 && layer != 0 && bitrate != 0xF && rate != 3;
}

std::string AddMusicTrack(Store& store, const fs::path& data_dir, int64_t user_id, std::string_view name,
                          const fs::path& file) {
  if (!IsMusicName(name)) return "not a track name: " + std::string(name);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return file.string() + ": " + ec.message();
  // Copied, so the caller's file stays where it is.
  const fs::path copy = data_dir / "tmp" / (".demo-" + NewFileName());
  fs::create_directories(copy.parent_path(), ec);
  if (!ec) fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return copy.string() + ": " + ec.message();
  // Zeros switch off the track, user and total limits.
  Space space(store, data_dir / "music", 0, 0);
  uint64_t used = 0;
  std::string error;
  Stored stored = space.Add(user_id, name, copy, size, false, used, error);
  // After a successful move there is nothing left here, which fs::remove does not count as an
  // error. This clears the copy when the move failed.
  fs::remove(copy, ec);
  // A track already there counts as success, so adding the same name again leaves the stored one
  // untouched.
  if (stored == Stored::Exists) return {};
  return stored == Stored::Yes ? std::string() : error;
}

std::vector<HttpRoute> MusicRoutes(const ApiContext& context, TokenLookup user_of_token,
                                   std::optional<uint64_t> total_bytes) {
  uint64_t total = total_bytes.value_or(0);
  if (!total_bytes) {
    // A share of the disk that leaves room for the database, the trails and the system.
    std::error_code ec;
    auto disk = fs::space(context.data_dir, ec);
    // At least 1, because 0 would mean no limit. A disk of 100 GB gives a total of 50 GB; if its
    // size cannot be read, no total applies.
    total = ec ? 0 : std::max<uint64_t>(disk.capacity / 2, 1);
  }
  // Each handler holds a share, so the Space lives as long as any route does.
  auto space = std::make_shared<Space>(context.store, context.data_dir / "music", context.music_quota_bytes,
                                       context.music_max_track_bytes, total);
  // Copied out because the handlers run after this function returns, when `context` may be gone.
  auto log = context.log;
  auto say = [log](const std::string& line) {
    if (log) log("music: " + line);
  };
  // The user of the request's token; answers 401 when there is none.
  auto user = [user_of_token](const HttpRequest& request, HttpResponse& response) -> std::optional<int64_t> {
    auto token = request.BearerToken();
    // Without a lookup function no token is accepted. When this returns nullopt the 401 is already
    // in `response`, so handlers just return.
    std::optional<int64_t> id = token && user_of_token ? user_of_token(*token) : std::nullopt;
    if (!id) Error(response, 401, "invalid_token");
    return id;
  };
  std::vector<HttpRoute> routes;

  HttpRoute list;
  list.method = "GET";
  list.path = std::string(Prefix) + "list.php";
  list.handle = [space, user](const HttpRequest& request, HttpResponse& response) {
    auto id = user(request, response);
    if (!id) return;
    uint64_t used = 0;
    auto tracks = space->List(*id, used);
    if (!tracks) return Error(response, 500, "store_failed");
    nlohmann::json items = nlohmann::json::array();
    for (const auto& t : *tracks) items.push_back({{"name", t.name}, {"size", t.size}});
    response.Json(200, {{"tracks", std::move(items)},
                        {"max_track_bytes", space->max_track},
                        {"quota_bytes", space->quota},
                        {"used_bytes", used}});
  };
  routes.push_back(std::move(list));

  HttpRoute upload;
  upload.method = "POST";
  upload.path = std::string(Prefix) + "upload.php";
  upload.body_mode = BodyMode::File;
  // A track limit of 0 means none, while `max_body` is a plain ceiling, hence the largest value.
  upload.max_body = space->max_track > 0 ? space->max_track : UINT64_MAX;
  // Refuses what it can before the body is read, so a refused track costs no transfer.
  upload.check_head = [space, user](const HttpRequest& head, uint64_t& max_body) -> std::optional<HttpResponse> {
    HttpResponse response;
    auto id = user(head, response);
    if (!id) return response;
    auto name = head.Query("name");
    if (!name || !IsMusicName(*name)) {
      Error(response, 400, "bad_name");
      return response;
    }
    auto length = ContentLength(head);
    if (length && space->max_track > 0 && *length > space->max_track) {
      Error(response, 413, "too_large");
      return response;
    }
    // An unknown length is checked as 0 bytes, which still catches a taken name or a space already
    // over its limit.
    switch (space->Precheck(*id, *name, length.value_or(0))) {
      case Stored::Exists: Error(response, 409, "exists"); return response;
      case Stored::OverQuota: Error(response, 507, "quota_exceeded"); return response;
      case Stored::Yes:
      case Stored::Failed: break;  // the insert decides
    }
    max_body = space->max_track > 0 ? space->max_track : UINT64_MAX;
    return std::nullopt;
  };
  upload.handle = [space, user, say](const HttpRequest& request, HttpResponse& response) {
    auto id = user(request, response);
    if (!id) return;
    auto name = request.Query("name");
    if (!name || !IsMusicName(*name)) return Error(response, 400, "bad_name");
    // Checked against the bytes received, which also covers a head without a usable
    // Content-Length.
    if (space->max_track > 0 && request.body_size > space->max_track) return Error(response, 413, "too_large");
    if (request.body_file.empty() || !LooksLikeMp3(HeadOf(request.body_file)))
      return Error(response, 415, "not_mp3");
    uint64_t used = 0;
    std::string error;
    switch (space->Add(*id, *name, request.body_file, request.body_size, true, used, error)) {
      case Stored::Yes:
        say("user #" + std::to_string(*id) + " stored a track of " + std::to_string(request.body_size) + " bytes");
        return response.Json(201, {{"used_bytes", used}});
      case Stored::Exists: return Error(response, 409, "exists");
      case Stored::OverQuota: return Error(response, 507, "quota_exceeded");
      case Stored::Failed:
        say("upload of user #" + std::to_string(*id) + " failed: " + error);
        return Error(response, 500, "store_failed");
    }
  };
  routes.push_back(std::move(upload));

  for (const char* method : {"GET", "HEAD"}) {
    HttpRoute file;
    file.method = method;
    file.path = std::string(Prefix) + "file.php";
    file.handle = [space, user, say](const HttpRequest& request, HttpResponse& response) {
      auto id = user(request, response);
      if (!id) return;
      auto name = request.Query("name");
      // The name needs no IsMusicName check: it is only compared with stored names, and one that
      // matches none ends as a 404.
      std::optional<fs::path> path = name ? space->FileOf(*id, *name) : std::nullopt;
      std::error_code ec;
      // A row without its file looks like an unknown track to the client, so the log line is the
      // only trace of the difference.
      if (path && !fs::is_regular_file(*path, ec)) {
        say("user #" + std::to_string(*id) + ": a listed track's file is missing: " + path->string());
        path.reset();
      }
      if (!path) return Error(response, 404, "not_found");
      response.status = 200;
      response.content_type = "audio/mpeg";
      response.file = *path;
    };
    routes.push_back(std::move(file));
  }

  HttpRoute remove;
  remove.method = "POST";
  remove.path = std::string(Prefix) + "delete.php";
  remove.max_body = 4 * 1024;
  remove.handle = [space, user](const HttpRequest& request, HttpResponse& response) {
    auto id = user(request, response);
    if (!id) return;
    if (!request.HasJsonBody()) return Error(response, 415, "unsupported_media_type");
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in the 400 below.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    auto name = body.is_object() ? body.find("name") : body.end();
    if (!body.is_object() || name == body.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
      return Error(response, 400, "bad_request");
    // The row goes before the file, so the track is no longer listed or counted by the time its
    // bytes are deleted. An error from deleting the file does not change the answer.
    auto file = space->Remove(*id, name->get_ref<const std::string&>());
    if (!file) return Error(response, 404, "not_found");
    std::error_code ec;
    fs::remove(*file, ec);
    response.status = 204;
    // A 204 has no body, so neither a type nor text may be left in the response.
    response.content_type.clear();
    response.body.clear();
  };
  routes.push_back(std::move(remove));
  return routes;
}

}  // namespace cadro::server

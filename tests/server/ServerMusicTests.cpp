// The music space's routes, called as the HTTPS server calls them: the head check, then the
// handler with the body in a temporary file.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ServerHttpsSupport.h"
#include "ServerSpawn.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "server/Accounts.h"
#include "server/HttpApi.h"
#include "server/MusicSpace.h"
#include "server/Store.h"

namespace {

namespace fs = std::filesystem;
using cadro::server::HttpRequest;
using cadro::server::HttpResponse;
using cadro::server::HttpRoute;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// An MPEG-1 layer III frame header (128 kbit/s, 44.1 kHz) and an ID3v2.4 tag header.
const std::string Frame = std::string("\xFF\xFB\x90\x64", 4) + std::string(40, '\x55');
// The explicit length of 10 keeps the zero bytes, at which a plain literal would end. The whole is
// 40 bytes long, Frame 44.
const std::string Id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x0A", 10) + std::string(30, 'x');

// Calls the music handlers directly, without sockets or TLS, over a real Store in a temporary
// folder. SetUp opens the store before Make builds the routes from it. Tokens are looked up in the
// tokens map, so tok-a acts as user 1 and tok-b as user 2, and what the routes report is collected
// in log. Upload, Call and its short forms play the part of the server.
class ServerMusic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store.Open(dir.Path() / "server.db"), "");
    // A quota of 1000 bytes and 100 per track, small enough to be reached with a few short
    // strings.
    Make(1000, 100);
  }

  // Builds the routes anew with other limits. Stored tracks survive, since store and dir are left
  // alone. Both callbacks capture this, so the routes must not be used after the fixture is gone.
  void Make(uint64_t quota, uint64_t max_track) {
    cadro::server::ApiContext context{store, dir.Path(), [this](const std::string& l) { log.push_back(l); }, quota,
                                      max_track};
    routes = cadro::server::MusicRoutes(context, [this](const std::string& token) -> std::optional<int64_t> {
      auto it = tokens.find(token);
      if (it == tokens.end()) return std::nullopt;
      return it->second;
    });
  }

  // The reference points into routes, so a later Make invalidates it. A missing route throws,
  // which fails the test with its name instead of handing back something unusable.
  const HttpRoute& Route(const std::string& method, const std::string& name) const {
    for (const auto& r : routes)
      if (r.method == method && r.path == "/api/music/" + name) return r;
    throw std::logic_error("no route " + method + " " + name);
  }

  // An empty token leaves the authorization header out altogether, which is how a test asks
  // without being logged in.
  static HttpRequest Request(const std::string& method, const std::string& name, const std::string& token) {
    HttpRequest request;
    request.method = method;
    request.path = "/api/music/" + name;
    if (!token.empty()) request.headers.emplace_back("authorization", "Bearer " + token);
    return request;
  }

  // An upload as the server runs it: the head check (with Content-Length unless `length` is
  // nullopt), then the body to a temporary file and the handler.
  HttpResponse Upload(const std::string& name, const std::string& bytes, const std::string& token = "tok-a",
                      std::optional<uint64_t> length = 0) {
    HttpRequest request = Request("POST", "upload.php", token);
    request.query.emplace_back("name", name);
    // length has three meanings: nullopt sends no header, 0 declares the true size, and another
    // value is declared as it stands. So 101 with a 44-byte body tests the declared length alone.
    if (length) request.headers.emplace_back("content-length", std::to_string(*length ? *length : bytes.size()));
    const HttpRoute& route = Route("POST", "upload.php");
    // A local copy, so whatever the head check does with it, the route's own limit stays the same
    // for the next upload.
    uint64_t max_body = route.max_body;
    // A refusal here comes before the body is written, so it leaves no temporary file to clean up.
    if (auto refused = route.check_head(request, max_body)) return *refused;
    if (bytes.size() > max_body) {
      HttpResponse over;
      over.status = 413;  // what the server answers for a body running over
      return over;
    }
    // The counter gives each upload a body file of its own.
    request.body_file = dir.Path() / "tmp" / ("body-" + std::to_string(serial++));
    WriteFile(request.body_file, bytes);
    request.body_size = bytes.size();
    HttpResponse response;
    route.handle(request, response);
    std::error_code ignored;
    // If the handler has moved the body away, remove just finds nothing; the error code keeps
    // other failures from throwing into the test.
    fs::remove(request.body_file, ignored);
    return response;
  }

  // For routes that take their body in memory: it goes into request.body, not into a file, and
  // check_head is not run.
  HttpResponse Call(const std::string& method, const std::string& name, const std::string& token,
                    std::vector<std::pair<std::string, std::string>> query = {}, std::string body = {},
                    std::string type = "application/json") {
    HttpRequest request = Request(method, name, token);
    if (!type.empty()) request.headers.emplace_back("content-type", std::move(type));
    request.query = std::move(query);
    request.body = std::move(body);
    request.body_size = request.body.size();
    HttpResponse response;
    Route(method, name).handle(request, response);
    return response;
  }
  HttpResponse List(const std::string& token = "tok-a") { return Call("GET", "list.php", token); }
  HttpResponse File(const std::string& name, const std::string& token = "tok-a") {
    return Call("GET", "file.php", token, {{"name", name}});
  }
  HttpResponse Delete(const std::string& body, const std::string& token = "tok-a") {
    return Call("POST", "delete.php", token, {}, body);
  }

  platform::testing::TempFolder dir;
  cadro::server::Store store;
  std::map<std::string, int64_t> tokens{{"tok-a", 1}, {"tok-b", 2}};
  std::vector<HttpRoute> routes;
  std::vector<std::string> log;
  int serial = 0;
};

// The limit is 255 bytes including the extension: 251 + 4 passes, 252 + 4 does not. The extension
// may be in either case but has to come last. In the nul case the explicit length of 8 keeps the
// zero byte inside the name.
TEST(ServerMusicNames, WhatATrackMayBeCalled) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"song.mp3", true},
      {"Song.MP3", true},
      {"caf\xC3\xA9 (2).Mp3", true},
      {std::string(251, 'a') + ".mp3", true},
      {std::string(252, 'a') + ".mp3", false},  // 256 bytes
      {"", false},
      {".mp3", false},
      {".hidden.mp3", false},
      {"song.wav", false},
      {"song.mp3.part", false},
      {"a/b.mp3", false},
      {"a\\b.mp3", false},
      {"../../x.mp3", false},
      {std::string("nul\0.mp3", 8), false},
      {"tab\t.mp3", false},
      {"del\x7F.mp3", false},
      {"c1\xC2\x85.mp3", false},
      {"bad\xC3.mp3", false},       // cut UTF-8
      {"over\xC0\xAF.mp3", false},  // an overlong "/"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cadro::server::IsMusicName(c.name), c.ok);
  }
}

// The start has to hold a complete header, so the three bytes "ID3" alone are refused. The bad
// frames differ from Frame in a few bits: 0x90 is bit rate index 1001 and sample rate index 00,
// 0xF0 turns the first into 1111 and 0x9C the second into 11. The last bad tag has 0x80 in its
// size, whose bytes must keep their top bit clear.
TEST(ServerMusicNames, WhatCountsAsMp3Bytes) {
  struct Case {
    std::string head;
    bool mp3;
  } cases[] = {
      {Frame, true},
      {Id3, true},
      {std::string("\xFF\xF3\x44\xC4", 4), true},   // MPEG-2 layer III
      {std::string("\xFF\xFB\xF0\x64", 4), false},  // bit rate index 1111
      {std::string("\xFF\xFB\x9C\x64", 4), false},  // sample rate index 11
      {std::string("\xFF\xF9\x90\x64", 4), false},  // layer 00
      {std::string("\xFF\xEB\x90\x64", 4), false},  // version 01
      {std::string("ID3\x05\x00\x00\x00\x00\x00\x0A", 10), false},
      {std::string("ID3\x03\x00\x00\x80\x00\x00\x0A", 10), false},
      {"RIFF....WAVEfmt ", false},
      {"", false},
      {"ID3", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes that cannot be printed, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(c.head));
    EXPECT_EQ(cadro::server::LooksLikeMp3(c.head), c.mp3);
  }
}

TEST_F(ServerMusic, UploadListFetchAndDeleteOneTrack) {
  HttpResponse stored = Upload("Tune.mp3", Frame);
  ASSERT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(nlohmann::json::parse(stored.body), (nlohmann::json{{"used_bytes", Frame.size()}}));

  HttpResponse list = List();
  ASSERT_EQ(list.status, 200);
  // Compares the whole document, so an extra or a missing member fails as well; the two limits are
  // those from SetUp.
  EXPECT_EQ(nlohmann::json::parse(list.body),
            (nlohmann::json{{"tracks", {{{"name", "Tune.mp3"}, {"size", Frame.size()}}}},
                            {"max_track_bytes", 100},
                            {"quota_bytes", 1000},
                            {"used_bytes", Frame.size()}}));

  HttpResponse file = File("Tune.mp3");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.content_type, "audio/mpeg");
  EXPECT_EQ(ReadFile(file.file), Frame);
  // Stored under a name of the server's, inside the user's folder.
  EXPECT_EQ(file.file.parent_path(), dir.Path() / "music" / "1");
  EXPECT_NE(file.file.filename(), "Tune.mp3");

  EXPECT_EQ(Delete(R"({"name":"Tune.mp3"})").status, 204);
  EXPECT_FALSE(fs::exists(file.file));
  // The repeat gives 404, so the first delete removed the entry and not just the file.
  EXPECT_EQ(Delete(R"({"name":"Tune.mp3"})").status, 404);
  EXPECT_EQ(File("Tune.mp3").status, 404);
  // With nothing stored, tracks is an empty array, neither null nor absent.
  EXPECT_EQ(nlohmann::json::parse(List().body)["tracks"], nlohmann::json::array());
}

TEST_F(ServerMusic, NamesCompareExactlyAndEachUserHasTheirOwnSpace) {
  ASSERT_EQ(Upload("a.mp3", Frame).status, 201);
  // The bytes differ from the stored ones, so the name alone causes the 409.
  EXPECT_EQ(Upload("a.mp3", Id3).status, 409);
  EXPECT_EQ(Upload("A.mp3", Id3).status, 201);
  EXPECT_EQ(Upload("a.mp3", Frame, "tok-b").status, 201);
  EXPECT_EQ(nlohmann::json::parse(List().body)["tracks"].size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(List("tok-b").body)["tracks"].size(), 1u);
  EXPECT_EQ(ReadFile(File("A.mp3").file), Id3);
  EXPECT_EQ(File("A.mp3", "tok-b").status, 404);
  // The same answer as for a name that nobody has, so user 2 does not learn that user 1 has such a
  // track.
  EXPECT_EQ(Delete(R"({"name":"A.mp3"})", "tok-b").status, 404);
}

TEST_F(ServerMusic, EveryBadUploadIsRefusedWithItsCode) {
  ASSERT_EQ(Upload("big.mp3", Frame + std::string(50, 'x')).status, 201);  // 94 of 1000 used
  // length is handed to Upload as it is. The 101 is refused on the declaration, although only 44
  // bytes would follow. The body running over has 104 bytes and declares nothing, so its 413 can
  // only come from counting the bytes.
  struct Case {
    const char* what;
    std::string name, bytes, token;
    std::optional<uint64_t> length;
    int status;
  } cases[] = {
      {"no token", "x.mp3", Frame, "", 0, 401},
      {"unknown token", "x.mp3", Frame, "nope", 0, 401},
      {"not a plain name", "../x.mp3", Frame, "tok-a", 0, 400},
      {"not .mp3", "x.ogg", Frame, "tok-a", 0, 400},
      {"declared over the track limit", "x.mp3", Frame, "tok-a", 101, 413},
      {"running over without a length", "x.mp3", Frame + std::string(60, 'x'), "tok-a", std::nullopt, 413},
      {"not MP3", "x.mp3", "<html>not music</html>", "tok-a", 0, 415},
      {"empty", "x.mp3", "", "tok-a", std::nullopt, 415},
      {"the same name", "big.mp3", Frame, "tok-a", 0, 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Upload(c.name, c.bytes, c.token, c.length).status, c.status);
  }
  // The one track left is big.mp3 from the start of the test.
  EXPECT_EQ(nlohmann::json::parse(List().body)["tracks"].size(), 1u);
  // Nothing refused is left in the user's folder or the temporary folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() / "music" / "1"), fs::directory_iterator()), 1);
}

TEST_F(ServerMusic, TheQuotaIsCheckedFromTheLengthAndAgainWhenStoring) {
  // A track may have 150 bytes, so the 101-byte uploads below pass that limit and only the quota
  // can refuse them.
  Make(200, 150);
  const std::string track = Frame + std::string(56, 'x');  // 100 bytes
  ASSERT_EQ(Upload("one.mp3", track).status, 201);
  // With 100 bytes stored, the declared 101 is enough to refuse. The next upload declares nothing,
  // so the sum of 201 can only be noticed once the body is there.
  EXPECT_EQ(Upload("two.mp3", Frame + std::string(57, 'x')).status, 507);  // 101 more: over 200
  EXPECT_EQ(Upload("two.mp3", Frame + std::string(57, 'x'), "tok-a", std::nullopt).status, 507);
  // The quota is inclusive: 100 + 100 = 200 fits. It also shows that the two refused uploads kept
  // neither the name nor any bytes, or this would be 409 or 507.
  EXPECT_EQ(Upload("two.mp3", track).status, 201);  // exactly full
  EXPECT_EQ(nlohmann::json::parse(List().body)["used_bytes"], 200);
  EXPECT_EQ(Upload("one.mp3", track, "tok-b").status, 201);  // another user's quota
}

TEST_F(ServerMusic, ReadsAndDeletesNeedATokenAndDeletesAWellFormedBody) {
  ASSERT_EQ(Upload("a.mp3", Frame).status, 201);
  EXPECT_EQ(List("").status, 401);
  EXPECT_EQ(File("a.mp3", "nope").status, 401);
  EXPECT_EQ(Delete(R"({"name":"a.mp3"})", "").status, 401);
  // An empty name is a malformed request, 400, and not an unknown track, 404.
  for (const std::string body : {"", "[]", "{", R"({"name": 3})", R"({"name": ""})", R"({"other":"a.mp3"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Delete(body).status, 400);
  }
  // The track is still served, so none of the refused deletes touched it.
  EXPECT_EQ(File("a.mp3").status, 200);
}

TEST_F(ServerMusic, AListedTrackWhoseFileWentMissingIsNotFound) {
  ASSERT_EQ(Upload("a.mp3", Frame).status, 201);
  // The response carries the path on disk, so this removes the file behind the store's back while
  // its entry stays.
  fs::remove(File("a.mp3").file);
  EXPECT_EQ(File("a.mp3").status, 404);
  // The 404 looks the same to a client as an unknown name, so the log must not stay empty.
  EXPECT_FALSE(log.empty());
}

TEST_F(ServerMusic, DemoTracksAreStoredLikeUploads) {
  WriteFile(dir.Path() / "demo.mp3", Id3);
  // An empty string means success. The second call succeeds too, where a repeated upload would get
  // 409, so adding the demo tracks twice is no error.
  EXPECT_EQ(cadro::server::AddMusicTrack(store, dir.Path(), 1, "Demo.mp3", dir.Path() / "demo.mp3"), "");
  EXPECT_EQ(cadro::server::AddMusicTrack(store, dir.Path(), 1, "Demo.mp3", dir.Path() / "demo.mp3"), "");
  // The source is copied and not moved, so the caller keeps its file.
  EXPECT_TRUE(fs::exists(dir.Path() / "demo.mp3"));
  EXPECT_EQ(ReadFile(File("Demo.mp3").file), Id3);
  EXPECT_NE(cadro::server::AddMusicTrack(store, dir.Path(), 1, "../x.mp3", dir.Path() / "demo.mp3"), "");
}

// The limits from the command line reach the list; bad values are refused.
TEST(ServerMusicMain, TheLimitsComeFromTheCommandLine) {
  using namespace cadro::server::testing;
  TempDir dir;
  const std::string d = dir.Path().string();
  // A missing value, a word, a suffix that is not accepted and a negative number all end with exit
  // code 2.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"https", "--data", d, "--music-quota"},
           {"https", "--data", d, "--music-quota", "lots"},
           {"https", "--data", d, "--music-max-track", "2T"},
           {"https", "--data", d, "--music-max-track", "-1"}}) {
    auto child = Spawn(bad);
    if (!child) GTEST_SKIP() << "cadro-server not built beside the tests";
    EXPECT_EQ(Wait(*child), 2) << bad.back();
  }
  std::string token;
  {
    // The account is made directly in the data folder before the server starts, and the scope ends
    // this use of the folder first. The token is issued here yet accepted by another process, so
    // it has to be kept in the folder and not in memory.
    auto opened = cadro::server::OpenAccounts(dir.Path());
    ASSERT_EQ(opened.error, "");
    opened.accounts->Create("rider@cadro.example", "Rider", "a long password");
    token = opened.accounts->Login("rider@cadro.example", "a long password", "127.0.0.1", "test").token;
  }
  auto child = Spawn({"https", "--port", "0", "--bind", "127.0.0.1", "--data", d, "--quiet", "--music-quota", "3K",
                      "--music-max-track", "1K"});
  // The loop above has already skipped the test if there is no executable, so a missing child is a
  // failure here.
  ASSERT_TRUE(child);
  std::string log;
  const int port = ReadPort(*child, "https", log);
  ASSERT_GT(port, 0) << log;
  httplib::SSLClient client("localhost", port);
  // The server makes its certificate while starting, so the file is there once the port has been
  // read.
  client.set_ca_cert_path((dir.Path() / "tls" / "cert.pem").c_str());
  client.enable_server_certificate_verification(true);
  auto res = client.Get("/api/music/list.php", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto list = nlohmann::json::parse(res->body);
  // K counts in 1024s: 3K is 3 * 1024 = 3072.
  EXPECT_EQ(list["quota_bytes"], 3072);
  EXPECT_EQ(list["max_track_bytes"], 1024);
  kill(child->pid, SIGTERM);
  EXPECT_EQ(Wait(*child), 0);
}

}  // namespace

// The trail files and the channel list over real TLS on loopback.

#include <nlohmann/json.hpp>

#include "ServerHttpsSupport.h"

namespace cadro::server::testing {
namespace {

// Requests files and the channel list from a running HTTPS server and checks status, headers and
// bytes, including ranges, offsets beyond 32 bits and paths that try to leave the served folder.
// The fixture fills a temporary data folder with files, links and marked secrets, then starts the
// server; the tests talk to it through the inherited client, which checks the certificate and
// sends paths unescaped. The range strings below are written out for a VideoBytes of 300000 and
// must change with it.
constexpr size_t VideoBytes = 300000;
// Stored both outside the trails folder and in a hidden file inside it, so finding it in a
// response body proves a leak.
constexpr std::string_view Secret = "SECRET-MARKER";
const std::string Contents = R"({"url_base":"https://localhost/trails/","trails":[]})";

class ServerHttpsFiles : public HttpsServerTest {
 protected:
  // A relative link resolves from the folder that holds it, so out.txt in trails/t1 leads through
  // ../.. to secret.txt in the data folder. The links need trails/t1 to exist and so follow the
  // files. If StartServer() fails its assertion, gtest skips the test body, so tests can use
  // client unchecked.
  void SetUp() override {
    const fs::path trails = dir.Path() / "trails";
    WriteFile(trails / "contents.json", Contents);
    WriteFile(trails / "t1" / "video.mp4", Pattern(VideoBytes));
    WriteFile(trails / "t1" / "empty.bin", "");
    WriteFile(trails / ".hidden", Secret);
    WriteFile(dir.Path() / "secret.txt", Secret);
    fs::create_symlink("video.mp4", trails / "t1" / "inside-link.mp4");
    fs::create_symlink("../../secret.txt", trails / "t1" / "out.txt");
    fs::create_directory_symlink(dir.Path(), trails / "escape");
    StartServer();
  }
};

TEST_F(ServerHttpsFiles, ServesTheListAndFilesWhole) {
  auto list = client->Get("/trails/contents.json");
  ASSERT_TRUE(list) << httplib::to_string(list.error());
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->body, Contents);
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");

  auto video = client->Get("/trails/t1/video.mp4");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->status, 200);
  EXPECT_EQ(video->get_header_value("Content-Length"), std::to_string(VideoBytes));
  EXPECT_EQ(video->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_TRUE(video->body == Pattern(VideoBytes));
}

TEST_F(ServerHttpsFiles, HeadGivesTheLengthWithoutABody) {
  auto channels = client->Get("/api/channels/list.php");
  ASSERT_TRUE(channels);
  const struct {
    std::string path;
    size_t length;
  } cases[] = {
      {"/trails/contents.json", Contents.size()},
      {"/trails/t1/video.mp4", VideoBytes},
      {"/trails/t1/empty.bin", 0},
      {"/api/channels/list.php", channels->body.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto head = client->Head(c.path.c_str());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(c.length));
  }
}

TEST_F(ServerHttpsFiles, RangesAnswerTheAskedBytes) {
  const std::string whole = Pattern(VideoBytes);
  // Range ends are inclusive, so 1000-1999 is 1000 bytes. An end past the file is cut to the last
  // byte: 290000-999999999 gives 300000 - 290000 = 10000 bytes. A suffix counts from the end: -500
  // starts at 299500. A start at or past 300000, or a suffix of zero, gets 416 and no body.
  const struct {
    std::string range;
    int status;
    std::string content_range;  // empty: none expected
    size_t first, count;
  } cases[] = {
      {"bytes=0-", 206, "bytes 0-299999/300000", 0, VideoBytes},
      {"bytes=1000-1999", 206, "bytes 1000-1999/300000", 1000, 1000},
      {"bytes=299999-", 206, "bytes 299999-299999/300000", 299999, 1},
      {"bytes=290000-999999999", 206, "bytes 290000-299999/300000", 290000, 10000},
      {"bytes=-500", 206, "bytes 299500-299999/300000", 299500, 500},
      {"bytes=-999999", 206, "bytes 0-299999/300000", 0, VideoBytes},
      {"bytes=300000-", 416, "bytes */300000", 0, 0},
      {"bytes=400000-500000", 416, "bytes */300000", 0, 0},
      {"bytes=-0", 416, "bytes */300000", 0, 0},
      {"bytes=0-1,5-9", 200, "", 0, VideoBytes},  // several ranges: the whole file instead
  };
  for (const auto& c : cases) {
    for (bool head : {false, true}) {
      SCOPED_TRACE(c.range + (head ? " HEAD" : " GET"));
      httplib::Headers headers = {{"Range", c.range}};
      auto res = head ? client->Head("/trails/t1/video.mp4", headers) : client->Get("/trails/t1/video.mp4", headers);
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, c.status);
      // get_header_value() returns an empty string for a missing header, so an empty content_range
      // checks that a 200 carries no Content-Range.
      EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.count));
      if (head)
        EXPECT_TRUE(res->body.empty());
      else
        EXPECT_TRUE(res->body == whole.substr(c.first, c.count)) << "body of " << res->body.size() << " bytes";
    }
  }
}

// bytes=0- asks for at least byte 0, which a file of length 0 lacks, so it gets 416 while a plain
// GET succeeds.
TEST_F(ServerHttpsFiles, AnEmptyFileHasNoSatisfiableRange) {
  auto whole = client->Get("/trails/t1/empty.bin");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Length"), "0");
  auto ranged = client->Get("/trails/t1/empty.bin", {{"Range", "bytes=0-"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 416);
  EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes */0");
}

TEST_F(ServerHttpsFiles, OffsetsPastFourGiBAreExact) {
  // A sparse file: no disk space, but every size and offset needs 64 bits.
  constexpr uint64_t size = 5ull << 30;
  // Its 20 bytes put the tail at offset 5368709120 - 20 = 5368709100. Cut to 32 bits the size
  // would read 1073741824, so a truncated size shows in the headers.
  const std::string tail = "the last twenty byte";
  const fs::path file = dir.Path() / "trails" / "big.bin";
  {
    // The block closes the stream, which flushes the tail before the size is checked. The server
    // is already running, so it has to find the file at request time.
    std::ofstream out(file, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(size - tail.size()));
    out << tail;
  }
  ASSERT_EQ(fs::file_size(file), size);
  auto head = client->Head("/trails/big.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(size));
  auto end = client->Get("/trails/big.bin", {{"Range", "bytes=" + std::to_string(size - tail.size()) + "-"}});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 206);
  EXPECT_EQ(end->body, tail);
  EXPECT_EQ(end->get_header_value("Content-Range"),
            "bytes " + std::to_string(size - tail.size()) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  auto past = client->Get("/trails/big.bin", {{"Range", "bytes=" + std::to_string(size) + "-"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(past->get_header_value("Content-Range"), "bytes */" + std::to_string(size));
}

TEST_F(ServerHttpsFiles, NoPathLeavesTheTrailsFolder) {
  // %252e decodes once to the literal text %2e, and only a second decoding would give a dot; %5c
  // is a backslash. Some entries lead to a file that exists inside the folder, such as
  // t1/./video.mp4 or ../trails/contents.json, and are refused all the same.
  const char* nasty[] = {
      "/trails/../secret.txt",
      "/trails/../server.db",
      "/trails/../tls/key.pem",
      "/trails/%2e%2e/secret.txt",
      "/trails/%2E%2E/tls/key.pem",
      "/trails/.%2e/secret.txt",
      "/trails/%2e%2e%2fsecret.txt",
      "/trails/t1/../../secret.txt",
      "/trails/t1/%2e%2e/%2e%2e/secret.txt",
      "/trails/%252e%252e/secret.txt",
      "/trails/..%5csecret.txt",
      "/trails/..\\secret.txt",
      "/trails/../trails/contents.json",
      "/trails/escape/secret.txt",  // a symlinked folder that points out
      "/trails/t1/out.txt",         // a symlinked file that points out
      "/trails/.hidden",
      "/trails/t1/./video.mp4",
      "/trails//etc/passwd",
      "/trails/%2fetc%2fpasswd",
      "/trails/contents.json%00.png",
      "/trails/%00",
      "/trails/..",
      "/trails/t1",
      "/trails/",
  };
  for (const char* path : nasty) {
    SCOPED_TRACE(path);
    auto res = client->Get(path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    // Any error status will do, because the rule is that nothing is served. The three searches
    // look for the planted marker, a PEM private key and the start of /etc/passwd.
    EXPECT_GE(res->status, 400);
    EXPECT_EQ(res->body.find(Secret), std::string::npos);
    EXPECT_EQ(res->body.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(res->body.find("root:"), std::string::npos);
  }
  // A link that stays inside is an ordinary file.
  auto inside = client->Get("/trails/t1/inside-link.mp4");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200);
  EXPECT_TRUE(inside->body == Pattern(VideoBytes));
}

TEST_F(ServerHttpsFiles, EverythingElseIsNotFound) {
  // A wrong method on a known path is expected to give 404, not 405. The /more and phpx cases
  // catch matching on the prefix only, and listXphp catches a dot taken as a regex wildcard.
  const struct {
    std::string method, path;
  } cases[] = {
      {"GET", "/"},
      {"GET", "/trails"},
      {"GET", "/trails/missing.json"},
      {"GET", "/api/channels/list.php/more"},
      {"GET", "/api/channels/list.phpx"},
      {"GET", "/api/channels/listXphp"},
      {"POST", "/api/channels/list.php"},
      {"POST", "/trails/contents.json"},
      {"DELETE", "/trails/contents.json"},
      {"POST", "/_test/faults"},  // exists only with test faults on
  };
  // This fixture's server has the faults on; the admin path of a normal server is unknown.
  TempDir plain_dir;
  // Declared after plain_dir so that it is destroyed first: its destructor stops the server and
  // joins the thread while the folder still exists.
  RunningServer plain(plain_dir.Path(), {.test_faults = false});
  ASSERT_TRUE(plain.ok);
  auto c = plain.Client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    httplib::Result res = k.method == "GET"    ? c->Get(k.path.c_str())
                          : k.method == "POST" ? c->Post(k.path.c_str(), "{}", "application/json")
                                               : c->Delete(k.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

TEST_F(ServerHttpsFiles, ChannelListNamesTheFourGroups) {
  auto res = client->Get("/api/channels/list.php");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto j = nlohmann::json::parse(res->body);
  // Parsed values are compared, so key order and spacing in the body are free, but the order of
  // the channels counts and each group is a string.
  const nlohmann::json expected = {{"channels",
                                    {{{"name", "News"}, {"group", "9999"}},
                                     {{"name", "Song"}, {"group", "9998"}},
                                     {{"name", "Instrumental"}, {"group", "9997"}},
                                     {{"name", "Nature"}, {"group", "9996"}}}}};
  EXPECT_EQ(j, expected);
}

}  // namespace
}  // namespace cadro::server::testing

/*
 * Exercises CurlWebClient with real transfers against local test servers, over plain HTTP, over
 * TLS and from file URLs. A test builds a WebRequest, sends it through a client and polls that
 * client until the request is done, then compares the result, the status code, the body or target
 * file and the byte counts with what the server holds. Requests make no visible progress without
 * that polling, so every wait goes through a helper that drives the client or the stepped host.
 * Most HTTP cases share one fixture, while the TLS cases have their own with two certificates. The
 * last test runs the same download from a frame routine, where the request finds its client
 * through the host's services.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Component.h"
#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/testing/EnvScope.h"
#include "platform/testing/Loopback.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "platform/web/CurlWebClient.h"
#include "web/TestServer.h"
#include "web/WebTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CurlWebClient;
using platform::FileMode;
using platform::WebMethod;
using platform::WebRequest;
using platform::WebResult;
using platform::testing::EnvScope;
using platform::testing::ReadFile;
using platform::testing::TempFolder;
using platform::testing::WriteFile;
using webtest::AwaitRequest;
using webtest::FileBytes;
using webtest::PollUntil;

// Members are built in the order declared and destroyed in reverse, so the client goes away before
// the server it talks to, and the folder outlives both. GoogleTest makes a new fixture for each
// test, so no files or connections carry over.
class WebCurl : public ::testing::Test {
protected:
    // Sends on the fixture's client and waits for the end, whatever the outcome: a failed transfer
    // still counts as finished, and the caller checks the result. A timeout is recorded with the
    // URL but does not stop the test, so the expectations that follow may then fail too. Returning
    // the request lets a caller build, run and keep it in one expression.
    std::shared_ptr<WebRequest> Run(std::shared_ptr<WebRequest> request) {
        request->Send(client);
        EXPECT_TRUE(AwaitRequest(client, *request)) << request->Url();
        return request;
    }

    TempFolder folder;
    webtest::TestServer server;
    CurlWebClient client{CurlWebClient::Options{}};
    // The expected content behind the server's /file; ranges and partial files are cut from it.
    const std::string file = FileBytes();
};

TEST_F(WebCurl, GetIntoMemoryKeepsTheAnswerAndItsHeaders) {
    auto request = Run(WebRequest::Get(server.Url("/hello")));
    EXPECT_EQ(request->GetResult(), WebResult::Success);
    EXPECT_EQ(request->ResponseCode(), 200);
    EXPECT_EQ(request->Text(), "hello world");
    // Both header lookups are spelled in a different case from the usual one on purpose: names
    // must match whatever their case.
    EXPECT_EQ(request->ResponseHeader("x-test"), "yes");
    EXPECT_EQ(request->ResponseHeader("CONTENT-LENGTH"), "11");
    EXPECT_EQ(request->DownloadedBytes(), 11u);
    EXPECT_EQ(request->Error(), "");
}

TEST_F(WebCurl, StreamsIntoAFileAsTheModeSays) {
    struct Case {
        const char* name;
        FileMode mode;
        // What the target holds before the request; nullopt means that it does not exist yet.
        std::optional<std::string> before;
        std::string range;
        long code;
        std::string after;
    };
    // Resume depends on the answer, not just on the mode. With 1000 bytes on disk and
    // "bytes=1000-", a 206 carries the rest, which is appended, and the file is whole again. In
    // the last case no Range is sent, so the 200 carries the whole file and must replace the stale
    // bytes; appending would leave them in front.
    const std::vector<Case> cases = {
        {"replace", FileMode::Replace, "old bytes", "", 200, file},
        {"append", FileMode::Append, "abc", "", 200, "abc" + file},
        {"append creates", FileMode::Append, std::nullopt, "", 200, file},
        {"resume a range", FileMode::Resume, file.substr(0, 1000), "bytes=1000-", 206, file},
        {"resume answered whole", FileMode::Resume, "stale partial", "", 200, file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = folder.Path() / "target";
        // Each case starts from its own state; without this, "append creates" would find the file
        // left by the case before it.
        fs::remove(target);
        if (c.before) WriteFile(target, *c.before);
        auto request = WebRequest::Get(server.Url("/file"));
        request->SetTargetFile(target, c.mode);
        if (!c.range.empty()) request->SetHeader("Range", c.range);
        Run(request);
        EXPECT_EQ(request->GetResult(), WebResult::Success) << request->Error();
        EXPECT_EQ(request->ResponseCode(), c.code);
        // Compared inside EXPECT_TRUE so that a mismatch prints the file's size and not its whole
        // content.
        EXPECT_TRUE(ReadFile(target) == c.after) << "file of " << fs::file_size(target) << " bytes";
        EXPECT_EQ(request->Text(), "");  // never held in memory
        // Only bytes received by this request count, not those already on disk: the resumed case
        // reports the file's size less 1000.
        const std::uint64_t sent = c.code == 206 ? file.size() - 1000 : file.size();
        EXPECT_EQ(request->DownloadedBytes(), sent);
    }
}

// The length comes from the header alone. Since a HEAD answer has no body, nothing is counted and
// the target is not even created.
TEST_F(WebCurl, HeadGivesTheLengthAndLeavesTheTargetAlone) {
    const fs::path target = folder.Path() / "head";
    auto request = WebRequest::Head(server.Url("/file"));
    request->SetTargetFile(target);
    Run(request);
    EXPECT_EQ(request->GetResult(), WebResult::Success);
    EXPECT_EQ(request->ResponseHeader("Content-Length"), std::to_string(file.size()));
    EXPECT_EQ(request->DownloadedBytes(), 0u);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(WebCurl, RangesAreAnswered206AndPastTheEnd416) {
    auto part = WebRequest::Get(server.Url("/file"));
    // Both ends of a byte range are inclusive, so 100-199 is 100 bytes, the same as substr(100,
    // 100).
    part->SetHeader("Range", "bytes=100-199");
    Run(part);
    EXPECT_EQ(part->ResponseCode(), 206);
    EXPECT_EQ(part->ResponseHeader("Content-Range"),
              "bytes 100-199/" + std::to_string(file.size()));
    EXPECT_EQ(part->Text(), file.substr(100, 100));

    // A range that does not start at the partial file's end is never appended.
    const fs::path shorter = folder.Path() / "short.partial";
    // With 500 bytes on disk and an answer starting at 1000, appending would lose bytes 500 to 999
    // without a trace. The request must fail as a data error and leave the 500 bytes as they were.
    WriteFile(shorter, file.substr(0, 500));
    auto gap = WebRequest::Get(server.Url("/file"));
    gap->SetHeader("Range", "bytes=1000-").SetTargetFile(shorter, FileMode::Resume);
    Run(gap);
    EXPECT_EQ(gap->GetResult(), WebResult::DataProcessingError);
    EXPECT_TRUE(ReadFile(shorter) == file.substr(0, 500));

    // A whole partial file asks past the end: the answer must not touch it.
    const fs::path partial = folder.Path() / "whole.partial";
    WriteFile(partial, file);
    auto past = WebRequest::Get(server.Url("/file"));
    past->SetHeader("Range", "bytes=" + std::to_string(file.size()) + "-");
    past->SetTargetFile(partial, FileMode::Resume);
    Run(past);
    // The status decides here: a 416 is an answer from the server, so it is a protocol error,
    // unlike the gap above, where a valid 206 did not fit the file.
    EXPECT_EQ(past->GetResult(), WebResult::ProtocolError);
    EXPECT_EQ(past->ResponseCode(), 416);
    EXPECT_TRUE(ReadFile(partial) == file);
}

// Three kinds of failure are told apart: the server answered with an error status, the transfer
// itself broke or never began, or the data could not be stored locally.
TEST_F(WebCurl, FailuresAreClassified) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<fs::path> target;
        bool deleteOnFailure;
        WebResult result;
        long code;
        std::optional<std::uint64_t> fileBytes;  // the target afterwards; nullopt: no file
    };
    const fs::path out = folder.Path() / "out";
    // The code is that of the last answer received, even when the transfer fails later: 200 for a
    // download cut midway or a target that cannot be opened, 302 for a redirect that is not
    // followed to a file URL, and 0 where no HTTP answer came at all. The two cut cases differ
    // only in deleteOnFailure, which decides whether the 40000 bytes received stay on disk.
    const std::vector<Case> cases = {
        {"not found", server.Url("/missing"), std::nullopt, false, WebResult::ProtocolError, 404,
         std::nullopt},
        {"error answer into a file", server.Url("/error-body"), out, false,
         WebResult::ProtocolError, 500, std::nullopt},
        {"refused", "http://127.0.0.1:" + std::to_string(platform::testing::ClosedPort()) + "/",
         std::nullopt, false, WebResult::ConnectionError, 0, std::nullopt},
        {"unwritable target", server.Url("/hello"), folder.Path() / "no-such-folder" / "x", false,
         WebResult::DataProcessingError, 200, std::nullopt},
        {"cut midway keeps what came", server.Url("/cut"), out, false,
         WebResult::ConnectionError, 200, 40000},
        {"cut midway, delete on failure", server.Url("/cut"), out, true,
         WebResult::ConnectionError, 200, std::nullopt},
        {"missing local file", platform::FileUrl(folder.Path() / "absent.mp3"), std::nullopt,
         false, WebResult::ConnectionError, 0, std::nullopt},
        {"redirect to a local file", server.Url("/to-file"), std::nullopt, false,
         WebResult::ConnectionError, 302, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share this path, so a file kept by one must not be taken for the result of
        // the next.
        fs::remove(out);
        auto request = WebRequest::Get(c.url);
        if (c.target) request->SetTargetFile(*c.target, FileMode::Replace, c.deleteOnFailure);
        Run(request);
        EXPECT_EQ(request->GetResult(), c.result) << request->Error();
        EXPECT_EQ(request->ResponseCode(), c.code);
        EXPECT_FALSE(request->Error().empty());
        if (c.target) {
            EXPECT_EQ(fs::exists(*c.target), c.fileBytes.has_value());
            if (c.fileBytes) {
                EXPECT_EQ(fs::file_size(*c.target), *c.fileBytes);
                EXPECT_EQ(request->DownloadedBytes(), *c.fileBytes);
            }
        }
    }
}

// An error body must not end up in the target, where it could pass for the download. It is kept as
// text for the caller instead and is not counted as downloaded.
TEST_F(WebCurl, AnErrorAnswerForAFileKeepsItsBodyAsText) {
    auto request = WebRequest::Get(server.Url("/error-body"));
    request->SetTargetFile(folder.Path() / "out");
    Run(request);
    EXPECT_EQ(request->Text(), R"({"error":"boom"})");
    EXPECT_EQ(request->Error(), "Internal Server Error");
    EXPECT_EQ(request->DownloadedBytes(), 0u);
}

TEST_F(WebCurl, AbortEndsARunningDownloadOnceTheNetworkLetsGo) {
    const fs::path target = folder.Path() / "slow.partial";
    auto request = WebRequest::Get(server.Url("/slow"));
    request->SetTargetFile(target, FileMode::Append);
    request->Send(client);
    // The abort must hit a transfer that is already writing, so the test stops here if no byte
    // arrives.
    ASSERT_TRUE(PollUntil(client, [&] { return request->DownloadedBytes() > 0; }));

    // What a routine reads changes only at a frame's poll, never in between.
    const auto seen = request->DownloadedBytes();
    // Waits on the server without polling the client. Four more chunks leave the server meanwhile,
    // yet the count read below must stay at the value seen.
    ASSERT_TRUE(server.AwaitSlowChunks(server.SlowChunks() + 4)) << "the server sends on";
    EXPECT_EQ(request->DownloadedBytes(), seen);

    request->Abort();
    // Abort only asks for the end. The request is done at a later poll, so a caller must keep
    // polling before it relies on the result or the file.
    EXPECT_FALSE(request->IsDone());
    ASSERT_TRUE(AwaitRequest(client, *request));
    EXPECT_EQ(request->GetResult(), WebResult::ConnectionError);
    EXPECT_EQ(request->Error(), "Request aborted");
    EXPECT_EQ(request->ResponseCode(), 200);
    // Appended downloads keep their bytes, and every byte in the file was counted.
    EXPECT_GT(request->DownloadedBytes(), 0u);
    EXPECT_EQ(fs::file_size(target), request->DownloadedBytes());
    // The server also notices the end, which shows that the connection was really dropped and not
    // just forgotten by the client.
    EXPECT_TRUE(PollUntil(client, [&] { return server.slowEnded.load(); }));
}

// Dropping the last reference must have the effect of an abort. There is no request left to ask
// afterwards, so the test watches from outside: the server sees its connection end, and the
// partial file goes because deleteOnFailure is set.
TEST_F(WebCurl, ReleasingARunningRequestAbortsIt) {
    const fs::path target = folder.Path() / "released";
    auto request = WebRequest::Get(server.Url("/slow"));
    request->SetTargetFile(target, FileMode::Replace, true);
    request->Send(client);
    ASSERT_TRUE(PollUntil(client, [&] { return request->DownloadedBytes() > 0; }));
    request.reset();
    EXPECT_TRUE(PollUntil(client, [&] { return server.slowEnded.load(); }));
    EXPECT_TRUE(PollUntil(client, [&] { return !fs::exists(target); }));
}

TEST_F(WebCurl, GetsALocalFileUrl) {
    // The names hold characters with a meaning in URLs: an unescaped '#' would start a fragment
    // and '%' an escape, so the path would be cut or misread. The last one also has a non-ASCII
    // letter.
    for (const char* name : {"song.mp3", "song one #2.mp3", "Café 100%.mp3"}) {
        SCOPED_TRACE(name);
        const fs::path song = folder.Path() / name;
        WriteFile(song, std::string("ID3 ") + name);
        auto request = Run(WebRequest::Get(platform::FileUrl(song)));
        EXPECT_EQ(request->GetResult(), WebResult::Success) << request->Error();
        EXPECT_EQ(request->Text(), std::string("ID3 ") + name);
    }
}

TEST_F(WebCurl, FollowsRedirectsAndReportsTheLastAnswer) {
    auto request = Run(WebRequest::Get(server.Url("/redirect")));
    EXPECT_EQ(request->ResponseCode(), 200);
    EXPECT_EQ(request->Text(), "hello world");
    // Headers of the redirect itself must not mix with those of the final answer.
    EXPECT_FALSE(request->ResponseHeaders().Has("Location"));
}

TEST_F(WebCurl, SendsBodiesFromMemoryAndFromFiles) {
    const fs::path upload = folder.Path() / "track.mp3";
    const std::string big = file.substr(0, 200000);
    WriteFile(upload, big);
    struct Case {
        const char* name;
        WebMethod method;
        std::string body;
        std::optional<fs::path> bodyFile;
        std::string contentType;
        std::string echoed;
        std::string sentType;
    };
    // sentType is what the server saw. A body without a Content-Type goes out as
    // application/octet-stream, as in "put", but a post with an empty body sends no type at all.
    // The 200000-byte upload is read from disk, the others from memory.
    const std::vector<Case> cases = {
        {"json post", WebMethod::Post, R"({"email":"a@b.c"})", std::nullopt, "application/json",
         R"({"email":"a@b.c"})", "application/json"},
        {"file upload", WebMethod::Post, "", upload, "audio/mpeg", big, "audio/mpeg"},
        {"put", WebMethod::Put, "abc", std::nullopt, "", "abc", "application/octet-stream"},
        {"delete with a body", WebMethod::Delete, "{}", std::nullopt, "application/json", "{}",
         "application/json"},
        {"empty post", WebMethod::Post, "", std::nullopt, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = WebRequest::Create(c.method, server.Url("/echo"));
        if (c.bodyFile) {
            request->SetBodyFile(*c.bodyFile);
        } else {
            request->SetBody(c.body);
        }
        if (!c.contentType.empty()) request->SetHeader("Content-Type", c.contentType);
        Run(request);
        EXPECT_EQ(request->GetResult(), WebResult::Success) << request->Error();
        // /echo reports what it received in X- headers and returns the body, so these checks cover
        // what actually went over the wire.
        EXPECT_EQ(request->ResponseHeader("X-Method"), platform::MethodName(c.method));
        EXPECT_EQ(request->ResponseHeader("X-Content-Type"), c.sentType);
        EXPECT_EQ(request->ResponseHeader("X-Content-Length"), std::to_string(c.echoed.size()));
        EXPECT_TRUE(request->Text() == c.echoed);
        EXPECT_EQ(request->UploadedBytes(), c.echoed.size());
    }
}

TEST_F(WebCurl, AMissingBodyFileIsADataError) {
    auto request = WebRequest::Create(WebMethod::Post, server.Url("/echo"));
    request->SetBodyFile(folder.Path() / "gone.mp3");
    Run(request);
    EXPECT_EQ(request->GetResult(), WebResult::DataProcessingError);
    // The message must name the file, since the result alone does not say which one was missing.
    EXPECT_NE(request->Error().find("gone.mp3"), std::string::npos);
}

// Small and large answers alternate, odd indexes getting /hello and even ones /file, so a mix-up
// between concurrent transfers would show as a wrong size.
TEST_F(WebCurl, ManyRequestsAtOnceAllFinish) {
    std::vector<std::shared_ptr<WebRequest>> requests;
    for (int i = 0; i < 40; ++i) {
        requests.push_back(WebRequest::Get(server.Url(i % 2 ? "/hello" : "/file")));
        requests.back()->Send(client);
    }
    ASSERT_TRUE(PollUntil(client, [&] {
        for (const auto& r : requests) {
            if (!r->IsDone()) return false;
        }
        return true;
    }));
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(requests[i]->Text().size(), i % 2 ? 11u : file.size());
    }
}

TEST(WebCurlShutdown, AClientDestroyedFirstEndsItsRequests) {
    webtest::TestServer server;
    auto client = std::make_unique<CurlWebClient>(CurlWebClient::Options{});
    auto request = WebRequest::Get(server.Url("/slow"));
    request->Send(*client);
    ASSERT_TRUE(PollUntil(*client, [&] { return request->DownloadedBytes() > 0; }));
    // The client goes first while the request is still held. The request must be finished by the
    // time the destructor returns, as no later poll could complete it; otherwise a waiting caller
    // would never wake.
    client.reset();
    EXPECT_TRUE(request->IsDone());
    EXPECT_EQ(request->GetResult(), WebResult::ConnectionError);
    EXPECT_EQ(request->Error(), "Web client shut down");
}

// --- TLS: verification is always on; the extra CA adds trust, never replaces it ---

class WebCurlTls : public ::testing::Test {
protected:
    // The order matters: the certificates are written into the folder, and each server is then
    // built from its certificate.
    TempFolder folder;
    webtest::Certificate bundled = webtest::MakeCertificate(folder.Path(), "bundled");
    webtest::Certificate system = webtest::MakeCertificate(folder.Path(), "system");
    webtest::TestServer bundledServer{bundled};
    webtest::TestServer systemServer{system};

    // Returns the result instead of expecting success, because a refused connection is the right
    // outcome in several cases. The body is checked only when the request succeeded.
    WebResult Fetch(CurlWebClient& client, const std::string& url) {
        auto request = WebRequest::Get(url);
        request->Send(client);
        EXPECT_TRUE(AwaitRequest(client, *request));
        if (request->Succeeded()) {
            EXPECT_EQ(request->Text(), "hello world");
        }
        return request->GetResult();
    }
    std::string Localhost(const webtest::TestServer& server) const {
        return "https://localhost:" + std::to_string(server.Port()) + "/hello";
    }
};

TEST_F(WebCurlTls, TrustsExactlyTheSystemStoreAndTheExtraCa) {
    const fs::path junk = folder.Path() / "junk.pem";
    WriteFile(junk, "not a certificate");
    struct Case {
        const char* name;
        CurlWebClient::Options options;
        WebResult bundledResult;
        WebResult systemResult;
    };
    // Each client fetches from both servers, so a case shows what it trusts and also what it must
    // not. An extra CA alone does not make the system certificate acceptable, and given both
    // files, both servers are accepted. A junk extra file adds nothing but leaves the system store
    // working.
    const std::vector<Case> cases = {
        {"untrusted", {}, WebResult::ConnectionError, WebResult::ConnectionError},
        {"system store only", {.systemCaFile = system.certFile}, WebResult::ConnectionError,
         WebResult::Success},
        {"extra CA", {.extraCaFile = bundled.certFile}, WebResult::Success,
         WebResult::ConnectionError},
        {"extra CA beside the system store",
         {.extraCaFile = bundled.certFile, .systemCaFile = system.certFile}, WebResult::Success,
         WebResult::Success},
        {"extra file holds no certificate",
         {.extraCaFile = junk, .systemCaFile = system.certFile}, WebResult::ConnectionError,
         WebResult::Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurlWebClient client(c.options);
        EXPECT_EQ(Fetch(client, Localhost(bundledServer)), c.bundledResult);
        EXPECT_EQ(Fetch(client, Localhost(systemServer)), c.systemResult);
    }
}

TEST_F(WebCurlTls, AnExtraFileWithoutACertificateIsReported) {
    const fs::path junk = folder.Path() / "junk.pem";
    WriteFile(junk, "not a certificate");
    // The constructor does not throw for an unusable extra file; the problem is kept in
    // SetupError, which names the file.
    CurlWebClient client({.extraCaFile = junk});
    EXPECT_NE(client.SetupError().find("junk.pem"), std::string::npos);
}

TEST_F(WebCurlTls, ConnectToReachesTheDefaultPortElsewhere) {
    // The entry reads as host:port:target:port. The URL below has no port and so means
    // localhost:443, which is sent on to the port the test server really has. The spaces and the
    // trailing comma check that the list is parsed leniently.
    CurlWebClient client({.extraCaFile = bundled.certFile,
                          .connectTo = " localhost:443:127.0.0.1:" +
                                       std::to_string(bundledServer.Port()) + " ,"});
    EXPECT_EQ(Fetch(client, "https://localhost/hello"), WebResult::Success);
}

TEST(WebCurlOptions, ComeFromTheEnvironment) {
    {
        // These scopes end with the block, before the same variables are set up again for the
        // second half.
        EnvScope caFile("CADRO_CA_FILE", "/srv/ca.pem");
        EnvScope connectTo("CADRO_CONNECT_TO", "localhost:443:127.0.0.1:8443");
        const auto options = CurlWebClient::OptionsFromEnvironment();
        EXPECT_EQ(options.extraCaFile, "/srv/ca.pem");
        EXPECT_EQ(options.connectTo, "localhost:443:127.0.0.1:8443");
    }
    EnvScope caFile("CADRO_CA_FILE", nullptr);
    EnvScope connectTo("CADRO_CONNECT_TO", nullptr);
    const auto options = CurlWebClient::OptionsFromEnvironment();
    EXPECT_TRUE(options.extraCaFile.empty());
    EXPECT_TRUE(options.connectTo.empty());
}

// --- A frame routine awaiting a real download on a stepped host ---

class Downloader : public platform::Component {
public:
    WebResult result = WebResult::InProgress;
    std::uint64_t bytes = 0;
    bool finished = false;

    // The parameters are taken by value because a coroutine keeps its own copies across
    // suspension. With references, the temporary URL passed by the test would be gone by the time
    // the routine resumed.
    platform::Routine Fetch(std::string url, fs::path target) {
        auto request = WebRequest::Get(url);
        request->SetTargetFile(target, FileMode::Replace);
        // No client is passed, so one must be installed in the host's services first.
        request->Send();
        co_await platform::UntilDone(*request);
        result = request->GetResult();
        bytes = request->DownloadedBytes();
        // Set last, so that whoever sees it true also finds the result and the byte count filled
        // in.
        finished = true;
    }
};

TEST(WebCurlRoutine, ARoutineAwaitsADownloadFrameByFrame) {
    webtest::TestServer server;
    platform::testing::SteppedHost stepped;
    CurlWebClient web(CurlWebClient::Options{});
    platform::testing::PolledService installed(stepped, &platform::ServiceSet::web, web);

    auto& downloader = stepped.GetHost().CreateObject("root").AddComponent<Downloader>();
    const fs::path target = stepped.GetPaths().TempDir() / "video.mp4";
    downloader.StartRoutine(downloader.Fetch(server.Url("/file"), target));
    stepped.StepUntil([&] { return downloader.finished; }, 1.0 / 60, 30s, 2ms);
    ASSERT_TRUE(downloader.finished);
    EXPECT_EQ(downloader.result, WebResult::Success);
    EXPECT_EQ(downloader.bytes, FileBytes().size());
    EXPECT_TRUE(ReadFile(target) == FileBytes());
    // A routine that has run to its end must not stay registered with the host.
    EXPECT_EQ(stepped.GetHost().RoutineCount(), 0u);
}

}  // namespace

// The web layer against a server that lies: limits on what an answer may bring, URLs from a
// server that are not https://, and the extra CA handed over without a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/EnvScope.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "platform/web/CurlWebClient.h"
#include "platform/web/ResponseSink.h"
#include "web/HostileServer.h"
#include "web/TestServer.h"
#include "web/WebTestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::CurlWebClient;
using platform::FileMode;
using platform::WebRequest;
using platform::WebResult;
using platform::testing::ReadFile;
using platform::testing::TempFolder;
using platform::testing::WriteFile;
using webtest::AwaitRequest;
using webtest::HostileServer;
using Answer = HostileServer::Answer;

// The TLS server gives hand-written answers, the plain server is the target of a redirect, and the
// client trusts the TLS server's certificate. Member order matters: the folder must exist before
// the certificate is written into it, and the certificate before the server and the client that
// use it. Destruction runs the other way, so the client goes first and the folder last.
class WebHostile : public ::testing::Test {
protected:
    void SetUp() override {
        // The head given here names no length, so the client's own limit has to end the transfer.
        server.Route("/endless", [](const auto&) {
            return Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n", std::string(16384, 'z'), true};
        });
        server.Route("/thousand", [](const auto&) { return Answer::Ok(std::string(1000, 't')); });
        server.Route("/endless-error", [](const auto&) {
            return Answer{"HTTP/1.1 500 Internal Server Error\r\n", std::string(16384, 'e'), true};
        });
        // Says it sends the range up to byte 999 of 1000, then keeps going.
        server.Route("/endless-range", [](const auto& request) {
            // Cuts the start out of the Range header; 6 is the length of "bytes=". For
            // "bytes=400-" the '-' is at index 9, so three characters from index 6 give "400".
            const std::string from = request.range.substr(request.range.find('=') + 1, request.range.find('-') - 6);
            return Answer{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + from + "-999/1000\r\n",
                          std::string(4096, 'r'), true};
        });
        server.Route("/to-plain", [this](const auto&) {
            return Answer{"HTTP/1.1 302 Found\r\nLocation: " + plain.Url("/hello") + "\r\nContent-Length: 0\r\n"};
        });
    }

    // Sends on the fixture's client and polls it until the request ends. A timeout is a non-fatal
    // failure, so the caller's own checks still run and show the state the request was left in.
    std::shared_ptr<WebRequest> Run(std::shared_ptr<WebRequest> request) {
        request->Send(client);
        EXPECT_TRUE(AwaitRequest(client, *request)) << request->Url();
        return request;
    }
    // Uses the name "localhost", which the certificate covers.
    std::string Url(const std::string& path) const { return "https://localhost:" + std::to_string(server.Port()) + path; }

    TempFolder folder;
    webtest::Certificate certificate = webtest::MakeCertificate(folder.Path(), "hostile");
    HostileServer server{certificate};
    webtest::TestServer plain;
    CurlWebClient client{{.extraCaFile = certificate.certFile}};
};

// The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999. An answer that goes
// over is dropped whole, so its text is empty rather than cut.
TEST_F(WebHostile, AnAnswerInMemoryStopsAtItsLimit) {
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::uint64_t> limit;
        WebResult result;
        std::size_t kept;
        std::string error;
    };
    // A case without a limit never calls SetMaxBytes, so the default of 16777216 bytes (16 * 1024
    // * 1024) applies.
    const std::vector<Case> cases = {
        {"endless, default limit", "/endless", std::nullopt, WebResult::DataProcessingError, 0,
         "Answer too large: more than 16777216 bytes"},
        {"endless, own limit", "/endless", 100000, WebResult::DataProcessingError, 0,
         "Answer too large: more than 100000 bytes"},
        {"exactly the limit", "/thousand", 1000, WebResult::Success, 1000, ""},
        {"one byte over", "/thousand", 999, WebResult::DataProcessingError, 0, "Answer too large: more than 999 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = WebRequest::Get(Url(c.path));
        if (c.limit) request->SetMaxBytes(*c.limit);
        Run(request);
        EXPECT_EQ(request->GetResult(), c.result);
        EXPECT_EQ(request->Error(), c.error);
        EXPECT_EQ(request->Text().size(), c.kept);
        // The count stays within the limit even when the answer is refused, so the excess is not
        // counted as downloaded.
        EXPECT_LE(request->DownloadedBytes(), c.limit.value_or(WebRequest::DefaultMaxMemoryBytes));
    }
}

// Unlike an answer in memory, a file keeps the part that fitted, and it must end exactly at the
// limit.
TEST_F(WebHostile, AFileNeverGrowsPastItsLimitOrItsRange) {
    const fs::path target = folder.Path() / "video.partial";
    auto endless = WebRequest::Get(Url("/endless"));
    // The file does not exist yet, so Resume starts at zero. One body block of 16384 bytes is
    // already larger than the limit, so filling the file to exactly 1000 bytes takes a partial
    // write.
    endless->SetTargetFile(target, FileMode::Resume).SetMaxBytes(1000);
    Run(endless);
    EXPECT_EQ(endless->GetResult(), WebResult::DataProcessingError);
    EXPECT_EQ(endless->Error(), "Answer too large: " + target.string() + " would grow past 1000 bytes");
    EXPECT_EQ(fs::file_size(target), 1000u);

    // A resumed file counts what it held; a range never brings more than it says.
    WriteFile(target, std::string(400, 'p'));
    // No limit is set on this request, so the announced range is what bounds it. The file holds
    // 400 bytes and the answer claims 400 to 999: 600 bytes may be added, and the file ends at
    // 1000 although the server goes on sending.
    auto range = WebRequest::Get(Url("/endless-range"));
    range->SetTargetFile(target, FileMode::Resume).SetHeader("Range", "bytes=400-");
    Run(range);
    EXPECT_EQ(range->GetResult(), WebResult::DataProcessingError) << range->Error();
    EXPECT_EQ(fs::file_size(target), 1000u);
    EXPECT_EQ(range->DownloadedBytes(), 600u);
}

// An error status takes precedence over the size: the result is ProtocolError, not "too large",
// and the body is cut at MaxErrorBody instead of being dropped.
TEST_F(WebHostile, AnEndlessErrorAnswerKeepsItsStatusAndTheStartOfItsBody) {
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "file target" : "memory");
        auto request = WebRequest::Get(Url("/endless-error"));
        if (toFile) request->SetTargetFile(folder.Path() / "never");
        Run(request);
        EXPECT_EQ(request->GetResult(), WebResult::ProtocolError);
        EXPECT_EQ(request->ResponseCode(), 500);
        EXPECT_EQ(request->Error(), "Internal Server Error");
        EXPECT_EQ(request->Text().size(), platform::ResponseSink::MaxErrorBody);
        // With a file target the error body goes to Text() as well, and the target is not created.
        EXPECT_FALSE(fs::exists(folder.Path() / "never"));
    }
}

TEST_F(WebHostile, ARequestForServerDataFetchesOnlyHttps) {
    const fs::path secret = folder.Path() / "shadow";
    WriteFile(secret, "root:secret");
    struct Case {
        const char* name;
        std::string url;
    };
    // The local file exists and the plain server is running, so those two would load if the check
    // were missing. The last case has the right scheme but nothing after it, so a test of the
    // prefix alone would let it through.
    const std::vector<Case> refused = {
        {"a local file", platform::FileUrl(secret)},
        {"the zero device", "file:///dev/zero"},
        {"plain http", plain.Url("/hello")},
        {"no scheme", "localhost/hello"},
        {"https without a host part", "https://"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const fs::path target = folder.Path() / "copy";
        auto request = WebRequest::Get(c.url);
        request->RequireHttps().SetTargetFile(target);
        // Nothing polls the client here: the request must already be finished when Send() returns.
        request->Send(client);
        EXPECT_TRUE(request->IsDone());  // refused at once, the network never sees it
        EXPECT_EQ(request->GetResult(), WebResult::ConnectionError);
        EXPECT_EQ(request->Error(), WebRequest::NotHttpsError);
        EXPECT_FALSE(fs::exists(target));
    }

    // Nor may a server's redirect take it off TLS.
    auto redirected = WebRequest::Get(Url("/to-plain"));
    redirected->RequireHttps();
    // The first URL is https, so this request does reach the network and the refusal comes at the
    // redirect. That is why it needs Run(), unlike the cases above.
    Run(redirected);
    EXPECT_EQ(redirected->GetResult(), WebResult::ConnectionError);
    EXPECT_NE(redirected->Text(), "hello world");

    // URL schemes ignore case, so the upper-case form must be accepted too.
    auto https = WebRequest::Get("HTTPS://localhost:" + std::to_string(server.Port()) + "/thousand");
    https->RequireHttps();
    Run(https);
    EXPECT_EQ(https->GetResult(), WebResult::Success) << https->Error();

    // The app's own files still load.
    auto local = Run(WebRequest::Get(platform::FileUrl(secret)));
    // The same URL was refused above: the rule belongs to requests that call RequireHttps(), not
    // to the client.
    EXPECT_EQ(local->Text(), "root:secret");
}

// TMPDIR points to an empty folder, so a temporary copy of the certificate made there would be
// seen.
TEST_F(WebHostile, TheExtraCaLeavesNoFileBehind) {
    const TempFolder temp;
    platform::testing::EnvScope tmpdir("TMPDIR", temp.Path().c_str());
    {
        // Built after TMPDIR is changed; the fixture's client was made before and would prove
        // nothing.
        CurlWebClient trusting({.extraCaFile = certificate.certFile});
        auto request = WebRequest::Get(Url("/thousand"));
        request->Send(trusting);
        ASSERT_TRUE(AwaitRequest(trusting, *request));
        EXPECT_EQ(request->GetResult(), WebResult::Success) << request->Error();
        // Checked while the client is alive, and again below once it is destroyed, so neither its
        // use nor its end may leave a file.
        EXPECT_TRUE(fs::is_empty(temp.Path()));
    }
    EXPECT_TRUE(fs::is_empty(temp.Path()));
}

}  // namespace

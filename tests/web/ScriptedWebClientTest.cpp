/*
 * Checks that the scripted web client behaves towards its callers as a real network would, with
 * results, errors, target files, aborts and uploads. A test scripts answers by URL, sends requests
 * and then steps the host, since answers arrive with a frame and not inside Send. It then looks at
 * both sides: what the request reports, and what the client recorded about it. Held answers freeze
 * a transfer part way, so that the state in between can be checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Component.h"
#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/testing/ScriptedWebClient.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "web/WebTestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::FileMode;
using platform::WebMethod;
using platform::WebRequest;
using platform::WebResult;
using platform::testing::ReadFile;
using platform::testing::ScriptedAnswer;
using platform::testing::ScriptedWebClient;
using platform::testing::SteppedHost;
using platform::testing::WriteFile;

constexpr const char* List = "https://localhost/trails/contents.json";
constexpr const char* Video = "https://localhost/trails/t1/video.mp4";

// The fake as the stepped host installs it for component tests.
class WebScripted : public ::testing::Test {
protected:
    std::shared_ptr<WebRequest> Sent(std::shared_ptr<WebRequest> request) {
        request->Send();
        return request;
    }

    SteppedHost stepped;
    ScriptedWebClient& web = stepped.Web();
    // Declared after stepped, as is web, because both are initialised from it and members are
    // built in order of declaration.
    const fs::path partial = stepped.GetPaths().TempDir() / "video.mp4.downloading";
};

TEST_F(WebScripted, AnswersAtTheNextFrameAndRecordsTheRequest) {
    web.Respond(List, 200, "[]", {{"Content-Type", "application/json"}});
    auto request = WebRequest::Post(List, "{}", "application/json");
    request->SetHeader("Authorization", "Bearer t");
    request->Send();
    // Sending alone must not finish a request, even with the answer already scripted; code that
    // waits for a frame depends on this.
    EXPECT_FALSE(request->IsDone());
    stepped.Step();
    ASSERT_TRUE(request->IsDone());
    EXPECT_EQ(request->GetResult(), WebResult::Success);
    EXPECT_EQ(request->Text(), "[]");
    // The lower-case name finds a header scripted as "Content-Type", so lookup ignores case. The
    // recorded request headers are checked the same way below.
    EXPECT_EQ(request->ResponseHeader("content-type"), "application/json");

    const auto* recorded = web.LastTo(List);
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->method, WebMethod::Post);
    EXPECT_EQ(recorded->headers.Get("authorization"), "Bearer t");
    EXPECT_EQ(recorded->body, "{}");
}

TEST_F(WebScripted, AnswersInTurnByMethodAndTheLastOneStays) {
    web.Respond(Video, 500);
    web.Respond(Video, 200, "video");
    // An answer scripted for one method stands apart from the queue for the URL: the three GETs
    // below don't use it up, and the HEAD gets it although the queue still holds its last 200.
    web.Answer(WebMethod::Head, Video, {.status = 200, .headers = {{"Content-Length", "5"}}});
    std::vector<long> codes;
    for (int i = 0; i < 3; ++i) {
        auto request = Sent(WebRequest::Get(Video));
        stepped.Step();
        codes.push_back(request->ResponseCode());
    }
    // Two answers serve three requests: 500 and 200 are taken in turn, then the 200 is repeated
    // because it is the last.
    EXPECT_EQ(codes, (std::vector<long>{500, 200, 200}));
    auto head = Sent(WebRequest::Head(Video));
    stepped.Step();
    EXPECT_EQ(head->ResponseHeader("Content-Length"), "5");
    // The count covers both methods, 3 GETs and 1 HEAD.
    EXPECT_EQ(web.CountOf(Video), 4u);
}

TEST_F(WebScripted, FailuresLookLikeTheNetworksOwn) {
    web.FailConnection(List);
    web.Respond(Video, 404, "gone");
    struct Case {
        const char* url;
        WebResult result;
        long code;
        std::string error;
    };
    // A refused connection has code 0, while an HTTP error keeps its code and reports the reason
    // phrase, not the body "gone". A URL with no script fails like a connection, with an error
    // that names the method and URL, so a forgotten answer shows up in the test's output.
    const std::vector<Case> cases = {
        {List, WebResult::ConnectionError, 0, "Cannot connect to destination host"},
        {Video, WebResult::ProtocolError, 404, "Not Found"},
        {"https://localhost/unscripted", WebResult::ConnectionError, 0,
         "No scripted answer for GET https://localhost/unscripted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = Sent(WebRequest::Get(c.url));
        stepped.Step();
        EXPECT_EQ(request->GetResult(), c.result);
        EXPECT_EQ(request->ResponseCode(), c.code);
        EXPECT_EQ(request->Error(), c.error);
    }
}

TEST_F(WebScripted, WritesTargetFilesLikeTheNetwork) {
    struct Case {
        const char* name;
        FileMode mode;
        // No value means that no file exists beforehand; the same holds for after. An empty string
        // is different: the file exists with no bytes.
        std::optional<std::string> before;
        ScriptedAnswer answer;
        bool deleteOnFailure;
        WebResult result;
        std::optional<std::string> after;
    };
    // Resume depends on the answer. With 4 bytes on disk, a 206 for "bytes 4-7/8" starts where the
    // file ends and gives 8 bytes, while "bytes 2-7/8" starts at 2, so it is rejected and the file
    // is left alone. A 200 carries the whole body and replaces the old bytes. In the cut cases 2
    // of 6 bytes arrive: "ab" grows to "abcd", or the file is removed when deleteOnFailure is set.
    const std::vector<Case> cases = {
        {"append a range", FileMode::Resume, "0123",
         {.status = 206, .headers = {{"Content-Range", "bytes 4-7/8"}}, .body = "4567"}, false,
         WebResult::Success, "01234567"},
        {"206 with only a length appends", FileMode::Resume, "0123",
         {.status = 206, .headers = {{"Content-Length", "4"}}, .body = "4567"}, false,
         WebResult::Success, "01234567"},
        {"a range that does not fit the file", FileMode::Resume, "0123",
         {.status = 206, .headers = {{"Content-Range", "bytes 2-7/8"}}, .body = "234567"}, false,
         WebResult::DataProcessingError, "0123"},
        {"whole answer restarts", FileMode::Resume, "0123", {.status = 200, .body = "01234567"},
         false, WebResult::Success, "01234567"},
        {"append", FileMode::Append, "ab", {.status = 200, .body = "cd"}, false,
         WebResult::Success, "abcd"},
        {"replace with nothing", FileMode::Replace, "old", {.status = 200}, false,
         WebResult::Success, ""},
        {"416 leaves it", FileMode::Resume, "01234567",
         {.status = 416, .headers = {{"Content-Range", "bytes */8"}}}, false,
         WebResult::ProtocolError, "01234567"},
        {"cut keeps the bytes", FileMode::Append, "ab", {.body = "cdefgh", .cutAfter = 2}, false,
         WebResult::ConnectionError, "abcd"},
        {"cut, delete on failure", FileMode::Replace, std::nullopt,
         {.body = "cdefgh", .cutAfter = 2}, true, WebResult::ConnectionError, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(partial);
        if (c.before) WriteFile(partial, *c.before);
        // The last answer of a URL stays in use, so without this the previous case's answer would
        // still be there for the next one.
        web.ClearAnswers();
        web.Answer(Video, c.answer);
        auto request = WebRequest::Get(Video);
        request->SetTargetFile(partial, c.mode, c.deleteOnFailure).Send();
        stepped.Step();
        EXPECT_EQ(request->GetResult(), c.result);
        EXPECT_EQ(fs::exists(partial), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(ReadFile(partial), *c.after);
        }
    }
}

TEST_F(WebScripted, AHeldAnswerShowsItsHeadersAndFirstBytesUntilReleased) {
    web.Answer(Video, {.status = 206,
                       .headers = {{"Content-Range", "bytes 0-9/10"}},
                       .body = "0123456789"});
    // The transfer stops after 4 of the 10 bytes. Headers, progress and file contents must be
    // visible by then, although the request isn't done.
    web.Hold(Video, 4);
    auto request = WebRequest::Get(Video);
    request->SetTargetFile(partial, FileMode::Resume).Send();
    // A whole second of frames passes, to show that the hold lasts until Release and not just for
    // one step.
    stepped.RunFor(1.0);
    EXPECT_FALSE(request->IsDone());
    EXPECT_EQ(web.HeldCount(), 1u);
    EXPECT_EQ(request->ResponseCode(), 206);
    EXPECT_EQ(request->ResponseHeader("Content-Range"), "bytes 0-9/10");
    EXPECT_EQ(request->DownloadedBytes(), 4u);
    EXPECT_EQ(ReadFile(partial), "0123");

    web.Release(Video);
    stepped.Step();
    ASSERT_TRUE(request->IsDone());
    EXPECT_EQ(request->DownloadedBytes(), 10u);
    EXPECT_EQ(ReadFile(partial), "0123456789");
}

TEST_F(WebScripted, AbortAndReleaseAreSeenAndRecorded) {
    web.Respond(Video, 200, "0123456789");
    web.Hold(Video, 3);
    auto aborted = WebRequest::Get(Video);
    aborted->SetTargetFile(partial, FileMode::Append).Send();
    stepped.Step();
    aborted->Abort();
    // Abort does not finish the request on the spot; the result comes with the next step, as an
    // answer would.
    EXPECT_FALSE(aborted->IsDone());
    stepped.Step();
    ASSERT_TRUE(aborted->IsDone());
    EXPECT_EQ(aborted->GetResult(), WebResult::ConnectionError);
    EXPECT_EQ(aborted->Error(), "Request aborted");
    EXPECT_EQ(ReadFile(partial), "012");  // appended bytes stay
    EXPECT_TRUE(web.Requests().back().aborted);

    auto released = Sent(WebRequest::Get(Video));
    // Drops the last reference to a request still in flight. That alone must count as an abort and
    // end it, with no step in between.
    released.reset();
    EXPECT_TRUE(web.Requests().back().aborted);
    EXPECT_EQ(web.RunningCount(), 0u);
}

// A routine stopped with its component releases its request.
class Fetcher : public platform::Component {
public:
    bool finished = false;
    // The url is taken by value so that the coroutine frame owns its copy; a reference to the
    // caller's temporary string would dangle once the routine is suspended. The request also lives
    // in the frame, so destroying the frame lets go of it.
    platform::Routine Fetch(std::string url) {
        auto request = WebRequest::Get(url);
        request->Send();
        co_await platform::UntilDone(*request);
        finished = true;
    }
};

TEST_F(WebScripted, StoppingARoutineReleasesItsRequest) {
    web.Respond(List, 200, "[]");
    // Keeps the request running, so that the routine is still waiting at co_await when its object
    // is destroyed.
    web.Hold(List);
    auto& object = stepped.GetHost().CreateObject("catalog");
    auto& fetcher = object.AddComponent<Fetcher>();
    fetcher.StartRoutine(fetcher.Fetch(List));
    stepped.Step();
    EXPECT_EQ(web.RunningCount(), 1u);
    stepped.GetHost().Destroy(object);
    stepped.Step();
    EXPECT_EQ(web.RunningCount(), 0u);
    EXPECT_TRUE(web.LastTo(List)->aborted);
}

TEST_F(WebScripted, UploadsFromAFileAreRecordedWithTheirBytes) {
    const fs::path track = stepped.GetPaths().TempDir() / "track.mp3";
    WriteFile(track, "ID3 bytes");
    web.Respond("https://localhost/api/music/upload.php?name=track.mp3", 201, "{}");
    auto upload = WebRequest::Create(WebMethod::Post,
                                     "https://localhost/api/music/upload.php?name=track.mp3");
    upload->SetBodyFile(track).SetHeader("Content-Type", "audio/mpeg").Send();
    // This URL has no scripted answer, yet the expected result is DataProcessingError and not
    // ConnectionError: the unreadable body file decides the outcome.
    auto missing = WebRequest::Create(WebMethod::Post, List);
    missing->SetBodyFile(stepped.GetPaths().TempDir() / "gone.mp3").Send();
    stepped.Step();
    EXPECT_EQ(upload->ResponseCode(), 201);
    // "ID3 bytes" is 9 bytes long. The upload was sent first, so it is the front entry of the
    // recorded requests.
    EXPECT_EQ(upload->UploadedBytes(), 9u);
    EXPECT_EQ(web.Requests().front().body, "ID3 bytes");
    EXPECT_EQ(missing->GetResult(), WebResult::DataProcessingError);
}

}  // namespace

/*
 * Drives a VideoDownloader through scripted web answers and checks what is left on disk, which
 * requests went out and what was logged. Each test names its files with For(), scripts the answers
 * and any hold on them, and enqueues the download. It then steps the host frame by frame until the
 * work has ended. The web client, the log and the downloader hang on one SteppedHost, so time
 * moves when Frames() is called and the order of events is fixed. The partial file is the shared
 * state that matters most: its length decides the Range header, and its bytes must survive
 * failures for a later resume.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TrailsTestSupport.h"
#include "app/AppLog.h"
#include "platform/testing/SteppedHost.h"
#include "platform/web/WebRequest.h"
#include "trails/VideoDownloader.h"

namespace {

namespace fs = std::filesystem;
using cadro::VideoDownloader;
using platform::testing::ReadFile;
using platform::testing::ScriptedAnswer;
using platform::testing::WriteFile;
using trails_test::LoggedMessages;

// Bytes whose position shows in their value, so a misplaced or repeated range is visible.
std::string Video(std::size_t size) {
    // Within a run of 26 bytes the step of 7 visits each letter once, and i / 26 shifts the next
    // run by one. Byte 0 is 'A', byte 1 is 'H', and byte 26 is (182 + 1) % 26 = 1, so 'B' and not
    // 'A' again. The pattern repeats after 676 bytes, far beyond the 150 used here.
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
    return bytes;
}

// Compares whole lines, so an expected message must be complete; a prefix or a fragment does not
// match.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// gtest builds a new fixture for each test, so every test starts with its own host, web script and
// downloader.
class TrailsDownloader : public ::testing::Test {
protected:
    // The pending log is reached without going through the host, so a new fixture does not empty
    // it by itself.
    void SetUp() override { cadro::AppLog::pending().Clear(); }

    // The four values that Enqueue needs for one download, kept together so that checks use the
    // same paths as the call.
    struct Files {
        std::string id, url;
        fs::path partial, final;
    };
    // Derives everything from the id, so different ids share neither address nor folder. For("a")
    // gives a/ride.mp4.downloading and a/ride.mp4 below the cache folder. Nothing is created on
    // disk here.
    Files For(const std::string& id) const {
        const fs::path dir = stepped.GetPaths().CacheDir() / id;
        return {id, "https://localhost/trails/" + id + "/ride.mp4", dir / "ride.mp4.downloading", dir / "ride.mp4"};
    }
    // Passes no announced size; the test of the size limit calls the downloader directly to give
    // one.
    void Enqueue(const Files& f) { downloader.Enqueue(f.id, f.url, f.partial, f.final); }
    std::string RangeSent(const std::string& url) const {
        const auto* request = web.LastTo(url);
        return request ? request->headers.Get("Range") : "<none>";
    }
    void Frames(int count = 1) {
        for (int i = 0; i < count; ++i) stepped.Step();
    }

    // Must stay the first member: the two references below are initialised from it, and members
    // are initialised in the order of their declaration.
    platform::testing::SteppedHost stepped;
    platform::testing::ScriptedWebClient& web = stepped.Web();
    VideoDownloader& downloader = stepped.GetHost().CreateObject("CadroApp").AddComponent<VideoDownloader>();
};

// Even a first download carries a Range header, so starting and resuming take the same form.
TEST_F(TrailsDownloader, FirstDownloadAsksFromByteZeroAndMovesTheWholeFileIntoPlace) {
    const Files f = For("stelvio");
    const std::string video = Video(100);
    web.Respond(f.url, 200, video, {{"Content-Length", "100"}});
    Enqueue(f);
    // No frame has run yet: the request has to go out within Enqueue itself when nothing else is
    // downloading.
    EXPECT_EQ(RangeSent(f.url), "bytes=0-");
    EXPECT_TRUE(downloader.IsDownloading("stelvio"));
    // Stops the test here when there is no target, because the next check dereferences it.
    ASSERT_TRUE(web.LastTo(f.url)->target);
    EXPECT_EQ(web.LastTo(f.url)->target->path, f.partial);  // the body streams to the file

    // Two frames are enough for the answer to arrive and the file to be moved into place.
    Frames(2);
    EXPECT_FALSE(downloader.IsQueued("stelvio"));
    EXPECT_EQ(ReadFile(f.final), video);
    EXPECT_FALSE(fs::exists(f.partial));
    const auto logged = LoggedMessages(stepped);
    EXPECT_TRUE(Contains(logged, "Downloading " + f.url)) << trails_test::Join(logged);
    EXPECT_TRUE(Contains(logged, "Downloaded " + f.final.string())) << trails_test::Join(logged);
}

// A resume of a 100-byte video from a partial file, answered in the ways servers answer.
TEST_F(TrailsDownloader, ResumeAnswersNeverCorruptTheVideo) {
    // One row of the table. Either finalBytes is set and the partial file must be gone, or it is
    // nullopt and partialAfter is compared with what stayed in the partial file.
    struct Case {
        const char* name;
        std::size_t partialBytes;
        ScriptedAnswer answer;
        std::optional<std::string> finalBytes;  // nullopt: not complete
        std::string partialAfter;                // when not complete
        std::string logged;                      // a line that must be there ("" for none)
        std::optional<ScriptedAnswer> then{};    // the answer to a second request
    };
    const std::string video = Video(100);
    // The good answer to a second request, for rows where the downloader has to start again from
    // byte 0.
    const ScriptedAnswer whole{200, {{"Content-Length", "100"}}, video};
    // Bytes 10 to 99, which is what a correct resume after the 10 bytes on disk must deliver.
    const std::string tail = video.substr(10);
    // Worked rows: with only Content-Length the total is 10 + 90 = 100. A 416 that names a total
    // of 90 for a 100-byte file cuts it to 90 and completes it. The connection cut after 40 bytes
    // leaves 10 + 40 = 50 in the partial file. The body of the 500 answer must not be added to the
    // video bytes.
    const std::vector<Case> cases = {
        {"206 with the total", 10, {206, {{"Content-Range", "bytes 10-99/100"}, {"Content-Length", "90"}}, tail},
         video, "", ""},
        {"206 with only Content-Length", 10, {206, {{"Content-Length", "90"}}, tail}, video, "", ""},
        // The whole video on a resumed request starts the file again instead of going after it.
        {"200 with the whole video", 10, {200, {{"Content-Length", "100"}}, video}, video, "", ""},
        {"416, file already whole", 100, {416, {{"Content-Range", "bytes */100"}}, "Range Not Satisfiable"}, video, "",
         ""},
        {"416, file longer than the video", 100, {416, {{"Content-Range", "bytes */90"}}}, video.substr(0, 90), "", ""},
        // The server will not continue the partial file (its file was replaced by a shorter one,
        // or it won't say): the video starts again from byte 0 instead of failing at every start.
        {"416 without a total", 100, {416, {}}, video, "",
         "Download restarts from byte 0: %URL%: the server refused the range from 100", whole},
        {"416 while the file is short", 10, {416, {{"Content-Range", "bytes */100"}}}, video, "",
         "Download restarts from byte 0: %URL%: the server refused the range from 10 of 100", whole},
        {"416 again from byte 0", 10, {416, {{"Content-Range", "bytes */100"}}}, std::nullopt, "",
         "Download failed: %URL%: HTTP 416 Range Not Satisfiable"},
        // A size that is no size fails with the reason instead of staying "paused" at 100 %.
        {"a negative range total", 10, {206, {{"Content-Range", "bytes 10-99/-5"}}, tail}, std::nullopt, video,
         "Download failed: %URL%: unusable size in Content-Range \"bytes 10-99/-5\""},
        // A range from another offset would leave a gap or a repeat: refused, file untouched.
        {"206 from the wrong offset", 10, {206, {{"Content-Range", "bytes 0-99/100"}}, video}, std::nullopt,
         video.substr(0, 10), ""},
        {"500", 10, {500, {}, "oops"}, std::nullopt, video.substr(0, 10),
         "Download failed: %URL%: HTTP 500 Internal Server Error"},
        {"cut midway", 10, {206, {{"Content-Range", "bytes 10-99/100"}}, tail, false, 40}, std::nullopt,
         video.substr(0, 50), "Download failed: %URL%: HTTP 206 Connection cut"},
        // No size learned: the bytes stay for the next resume, whose 416 then completes it.
        {"200 without any size", 0, {200, {}, video}, std::nullopt, video, ""},
    };
    // Gives each row its own id, t0, t1 and so on, so no row meets the files or answers of
    // another.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pending lines and the host's log are both emptied, so a failed check prints the log of
        // this row alone.
        cadro::AppLog::pending().Clear();
        stepped.Log().Clear();
        const Files f = For("t" + std::to_string(n++));
        // With partialBytes 0 this still creates the file, but empty, and the range expected below
        // is then "bytes=0-".
        WriteFile(f.partial, video.substr(0, c.partialBytes));
        web.Answer(f.url, c.answer);
        // Scripted after the first answer, so it serves the request that follows a refused range.
        if (c.then) web.Answer(f.url, *c.then);
        Enqueue(f);
        // Checked before any frame runs; later the last request could be the restart from byte 0.
        EXPECT_EQ(RangeSent(f.url), "bytes=" + std::to_string(c.partialBytes) + "-");
        Frames(2);
        // A failed download has to leave the queue too, or it would block the ones behind it.
        EXPECT_FALSE(downloader.IsQueued(f.id));
        if (c.finalBytes) {
            EXPECT_EQ(ReadFile(f.final), *c.finalBytes);
            EXPECT_FALSE(fs::exists(f.partial));
        } else {
            EXPECT_FALSE(fs::exists(f.final));
            EXPECT_EQ(ReadFile(f.partial), c.partialAfter);
        }
        if (!std::string(c.logged).empty()) {
            std::string line = c.logged;
            // The address differs per row, so the table holds a placeholder of 5 characters. A
            // logged text without it would make find return npos and replace throw.
            line.replace(line.find("%URL%"), 5, f.url);
            const auto logged = LoggedMessages(stepped);
            EXPECT_TRUE(Contains(logged, line)) << trails_test::Join(logged);
        }
    }
}

// Progress is a pair of bytes on disk and total size, and 0 stands for a total that is not known.
TEST_F(TrailsDownloader, ProgressRunsFromThePartialLengthToTheTotal) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        // Bytes on disk while the answer is held after 30 bytes: 10 + 30 = 40 when the file is
        // continued, 30 when it was started again.
        std::int64_t posWhileRunning;
    };
    const std::string video = Video(100);
    const std::vector<Case> cases = {
        {"206 with the total", {206, {{"Content-Range", "bytes 10-99/100"}}, video.substr(10)}, 10 + 30},
        {"206 with only Content-Length", {206, {{"Content-Length", "90"}}, video.substr(10)}, 10 + 30},
        // The file was started again, so only the bytes of this answer are on the phone.
        {"200 with the whole video", {200, {{"Content-Length", "100"}}, video}, 30},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Files f = For("p" + std::to_string(n++));
        WriteFile(f.partial, video.substr(0, 10));
        web.Answer(f.url, c.answer);
        // Has to be set before Enqueue, which sends the request at once; the body then stops after
        // 30 bytes until Release.
        web.Hold(f.url, 30);
        Enqueue(f);
        using Pair = std::pair<std::int64_t, std::int64_t>;
        EXPECT_EQ(downloader.Progress(f.id), Pair(10, 0));  // sent, nothing answered yet
        Frames(2);
        // The total is the size of the whole video in each row, not the length of the answer: 10 +
        // 90 = 100 for the 206 with only a length.
        EXPECT_EQ(downloader.Progress(f.id), Pair(c.posWhileRunning, 100));
        EXPECT_EQ(downloader.Progress("other"), Pair(0, 0));
        web.Release(f.url);
        Frames(2);
        // A finished download reads like an unknown id, (0, 0), and not (100, 100).
        EXPECT_EQ(downloader.Progress(f.id), Pair(0, 0));
        EXPECT_EQ(ReadFile(f.final), video);
    }
}

// Checks the size calculation apart from any download, with 0 as the result for "no usable size".
TEST_F(TrailsDownloader, TotalSizeOfAnAnswer) {
    struct Case {
        long status;
        std::vector<std::pair<std::string, std::string>> headers;
        // Bytes already on disk when the request was made; a Content-Length of a 206 counts from
        // there.
        std::int64_t startOffset;
        std::int64_t total;
    };
    // A total of "*" falls back to the length, 10 + 90 = 100, but a total of -5 gives 0 although a
    // usable length is present. The last two rows fix the limit: 1099511627776 is still a size,
    // one more is not. The 5000000000 row would fail if the value passed through 32 bits.
    const std::vector<Case> cases = {
        {206, {{"Content-Range", "bytes 10-99/100"}, {"Content-Length", "90"}}, 10, 100},
        {416, {{"Content-Range", "bytes */100"}}, 100, 100},
        {206, {{"Content-Range", "bytes 10-99/ +100 "}}, 10, 100},
        {206, {{"Content-Range", "bytes 10-99/*"}, {"Content-Length", "90"}}, 10, 100},  // no total: the length
        {206, {{"Content-Length", "90"}}, 10, 100},
        {200, {{"Content-Length", "100"}}, 10, 100},  // only a 206 starts after the offset
        {200, {{"Content-Length", " 5000000000 "}}, 0, 5000000000},
        {200, {{"Content-Length", "many"}}, 0, 0},
        {200, {{"Content-Length", "-5"}}, 0, 0},
        {200, {}, 10, 0},
        // Sizes past any video, or sums that would overflow, are no size.
        {200, {{"Content-Length", "9223372036854775807"}}, 0, 0},
        {206, {{"Content-Length", "9223372036854775807"}}, 10, 0},
        {206, {{"Content-Length", "100"}}, 9223372036854775807, 0},
        {206, {{"Content-Range", "bytes 0-9/9223372036854775807"}}, 0, 0},
        {206, {{"Content-Range", "bytes 0-9/-5"}, {"Content-Length", "10"}}, 0, 0},
        {200, {{"Content-Length", "1099511627776"}}, 0, 1099511627776},
        {200, {{"Content-Length", "1099511627777"}}, 0, 0},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        auto request = platform::WebRequest::Get("https://localhost/size");
        // The rows share one address, so the answer of the row before must be dropped first.
        web.ClearAnswers();
        web.Answer("https://localhost/size", {c.status, c.headers, ""});
        request->Send();
        Frames();
        ASSERT_TRUE(request->IsDone());
        EXPECT_EQ(VideoDownloader::TotalSize(*request, c.startOffset), c.total);
    }
}

// The announced size is a hard limit on what is written, even when the answer itself gives no
// length.
TEST_F(TrailsDownloader, ADownloadStopsAtTheSizeItWasAnnouncedAt) {
    const Files f = For("endless");
    // No length, far more than announced: only the announced bytes reach the disk.
    web.Respond(f.url, 200, Video(150));
    // The last argument is the announced size, so 50 of the 150 bytes must be turned away.
    downloader.Enqueue(f.id, f.url, f.partial, f.final, 100);
    Frames(2);
    EXPECT_FALSE(downloader.IsQueued(f.id));
    EXPECT_FALSE(fs::exists(f.final));
    // The first 100 bytes stay, but reaching the limit this way counts as a failure, so no final
    // file appears.
    EXPECT_EQ(ReadFile(f.partial), Video(100));
    const auto logged = LoggedMessages(stepped);
    EXPECT_TRUE(Contains(logged, "Download failed: " + f.url + ": HTTP 200 Answer too large: " + f.partial.string() +
                                     " would grow past 100 bytes"))
        << trails_test::Join(logged);
}

TEST_F(TrailsDownloader, RunsOneAtATimeInOrderAndIgnoresARepeat) {
    const Files a = For("a"), b = For("b"), c = For("c");
    for (const Files& f : {a, b, c}) web.Respond(f.url, 200, "video", {{"Content-Length", "5"}});
    // Keeps the first request open, so b and c have to wait while the repeats are enqueued.
    web.Hold(a.url);
    Enqueue(a);
    Enqueue(b);
    Enqueue(c);
    Enqueue(b);  // waiting already
    Enqueue(a);  // current already
    EXPECT_TRUE(downloader.IsQueued("b"));
    EXPECT_FALSE(downloader.IsDownloading("b"));
    Frames(3);
    // Three frames pass with the first request still open, and no second one may start.
    EXPECT_EQ(web.Requests().size(), 1u);
    web.Release(a.url);
    Frames(6);
    // Three requests for five calls show that both repeats were dropped; the assert also guards
    // the indexes below.
    ASSERT_EQ(web.Requests().size(), 3u);
    EXPECT_EQ(web.Requests()[1].url, b.url);
    EXPECT_EQ(web.Requests()[2].url, c.url);
    for (const Files& f : {a, b, c}) EXPECT_TRUE(fs::exists(f.final)) << f.id;
}

TEST_F(TrailsDownloader, CancellingAWaitingTaskKeepsTheOthersInOrder) {
    const Files a = For("a"), b = For("b"), c = For("c"), d = For("d");
    for (const Files& f : {a, b, c, d}) {
        // The 2 bytes here and the 3 of the answer, bytes 2-4 of 5, make the complete file
        // "xxyyy".
        WriteFile(f.partial, "xx");
        web.Respond(f.url, 206, "yyy", {{"Content-Range", "bytes 2-4/5"}});
    }
    web.Hold(a.url);
    for (const Files& f : {a, b, c, d}) Enqueue(f);
    downloader.Cancel("c");
    // An id that was not enqueued must leave the queue as it is.
    downloader.Cancel("nobody");
    // No frame has run since Cancel: a waiting task has no open request, so its partial file goes
    // at once.
    EXPECT_FALSE(fs::exists(c.partial));
    EXPECT_FALSE(downloader.IsQueued("c"));
    EXPECT_TRUE(Contains(LoggedMessages(stepped), "Download cancelled: " + c.url));
    web.Release(a.url);
    Frames(8);
    ASSERT_EQ(web.Requests().size(), 3u);
    EXPECT_EQ(web.Requests()[1].url, b.url);
    // d follows b directly, so taking c out of the middle did not disturb the order.
    EXPECT_EQ(web.Requests()[2].url, d.url);
    EXPECT_EQ(ReadFile(d.final), "xxyyy");
}

TEST_F(TrailsDownloader, CancellingTheCurrentTaskDeletesItsBytesOnceTheRequestEndsThenStartsTheNext) {
    const Files a = For("a"), b = For("b");
    const std::string video = Video(100);
    WriteFile(a.partial, video.substr(0, 10));
    web.Answer(a.url, {206, {{"Content-Range", "bytes 10-99/100"}}, video.substr(10)});
    // The hold leaves the request open with 10 + 20 = 30 bytes in the file, so the cancel hits a
    // download in mid-stream.
    web.Hold(a.url, 20);
    web.Respond(b.url, 200, "video", {{"Content-Length", "5"}});
    Enqueue(a);
    Enqueue(b);
    Frames(2);
    EXPECT_EQ(ReadFile(a.partial).size(), 30u);
    downloader.Cancel("a");
    // The current task is cleaned up over frames and not inside Cancel, because its request has to
    // end first.
    Frames(3);
    EXPECT_FALSE(fs::exists(a.partial));
    EXPECT_FALSE(fs::exists(a.final));
    ASSERT_NE(web.LastTo(a.url), nullptr);
    EXPECT_TRUE(web.LastTo(a.url)->aborted);
    EXPECT_TRUE(fs::exists(b.final));
    const auto logged = LoggedMessages(stepped);
    EXPECT_TRUE(Contains(logged, "Download cancelled: " + a.url));
    // An aborted request also ends without a complete file, but a cancel must not be reported as a
    // failure.
    for (const std::string& line : logged) EXPECT_FALSE(line.starts_with("Download failed")) << line;
}

TEST_F(TrailsDownloader, CancelAllEmptiesTheQueueAndDeletesEveryPartialFile) {
    const Files a = For("a"), b = For("b"), c = For("c");
    for (const Files& f : {a, b, c}) {
        WriteFile(f.partial, "xx");
        web.Respond(f.url, 206, "yyy", {{"Content-Range", "bytes 2-4/5"}});
    }
    // After the single frame below, a is running with one byte received while b and c wait, so
    // CancelAll meets both kinds of task.
    web.Hold(a.url, 1);
    for (const Files& f : {a, b, c}) Enqueue(f);
    Frames();
    downloader.CancelAll();
    Frames(3);
    for (const Files& f : {a, b, c}) {
        EXPECT_FALSE(downloader.IsQueued(f.id)) << f.id;
        EXPECT_FALSE(fs::exists(f.partial)) << f.id;
        EXPECT_FALSE(fs::exists(f.final)) << f.id;
    }
    // The one request is that of a: neither b nor c may start while the queue is being emptied.
    EXPECT_EQ(web.Requests().size(), 1u);
}

TEST_F(TrailsDownloader, ACompletedDownloadReplacesAnOldFinalFile) {
    const Files f = For("stelvio");
    // Longer than the new content, so bytes left over from the old file would show in the
    // comparison.
    WriteFile(f.final, "old video");
    web.Respond(f.url, 200, "new", {{"Content-Length", "3"}});
    Enqueue(f);
    Frames(2);
    EXPECT_EQ(ReadFile(f.final), "new");
}

TEST_F(TrailsDownloader, AFailureWhileFinishingIsLoggedAndTheQueueGoesOn) {
    const Files a = For("a"), b = For("b");
    // A folder with content where the final file belongs cannot be replaced.
    WriteFile(a.final / "blocker", "x");
    web.Respond(a.url, 200, "video", {{"Content-Length", "5"}});
    web.Respond(b.url, 200, "video", {{"Content-Length", "5"}});
    Enqueue(a);
    Enqueue(b);
    // Enough frames for both downloads, two for each, since b starts after a has failed.
    Frames(4);
    EXPECT_FALSE(downloader.IsQueued("a"));
    EXPECT_EQ(ReadFile(a.partial), "video");  // kept for a later try
    EXPECT_EQ(ReadFile(b.final), "video");
    bool logged = false;
    for (const std::string& line : LoggedMessages(stepped)) {
        // Compares just the start of the line, as the reason after the last colon is left open.
        logged = logged || line.starts_with("Download not finished: " + a.final.string() + ": ");
    }
    EXPECT_TRUE(logged);
}

TEST_F(TrailsDownloader, AnUnknownSizeIsCompletedByTheNextResume) {
    const Files f = For("stelvio");
    const std::string video = Video(100);
    // Two answers for one address, used in order: this one for the first download, the 416 for the
    // resume.
    web.Respond(f.url, 200, video);  // no Content-Length
    web.Answer(f.url, {416, {{"Content-Range", "bytes */100"}}});
    Enqueue(f);
    Frames(2);
    EXPECT_EQ(ReadFile(f.partial), video);
    // All bytes are there, but without a known size the downloader cannot tell, so it must not
    // move the file.
    EXPECT_FALSE(fs::exists(f.final));
    // The id has left the queue, so this is a new download and not an ignored repeat. It asks from
    // byte 100, and the 416 names a total of 100, equal to the file's length, which completes it.
    Enqueue(f);
    EXPECT_EQ(RangeSent(f.url), "bytes=100-");
    Frames(2);
    EXPECT_EQ(ReadFile(f.final), video);
}

}  // namespace

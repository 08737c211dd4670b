#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/web/ResponseSink.h"
#include "platform/web/WebClient.h"

namespace platform::testing {

// One scripted answer. Aggregate, so tests can write
//   web.Answer(url, {.status = 206, .headers = {{"Content-Range", "bytes 10-19/20"}}, .body = b});
struct ScriptedAnswer {
    long status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // No answer at all (refused, unreachable): a connection error with code 0.
    bool connectionError = false;
    // The connection drops after this many body bytes: a connection error that keeps the
    // status, the headers and the bytes delivered.
    std::optional<std::size_t> cutAfter{};
    // The error text of a failure; a default fits the kind.
    std::string error{};
};

// A web client for unit tests: answers by URL (and optionally method) from a script, records
// every request, and can hold answers until the test releases them. Results come at the Poll
// after Send, as with the real client, and bodies go to target files through the same sink, so
// append, resume and delete-on-failure behave as they do on the network. Main thread only.
// A SteppedHost installs one and polls it each frame: `stepped.Web()`.
class ScriptedWebClient final : public WebClient {
public:
    struct Recorded {
        WebMethod method = WebMethod::Get;
        std::string url;
        WebHeaders headers;
        std::string body;  // the bytes sent, also when read from a body file
        std::optional<std::filesystem::path> bodyFile;
        std::optional<WebTargetFile> target;
        bool aborted = false;  // aborted, or released by its owner while running
    };

    ScriptedWebClient() = default;
    ~ScriptedWebClient() override {
        for (auto& run : running) {
            if (!run.request) continue;
            run.sink->Finish(0, false, false);
            WebResponse response;
            response.result = WebResult::ConnectionError;
            response.error = "Web client shut down";
            Finish(*run.request, std::move(response));
        }
    }

    // Answers requests of `url` (any method, or only `method`) from now on. Several answers for
    // one URL are used in turn; the last one keeps answering. Method-specific answers win.
    void Answer(std::string url, ScriptedAnswer answer) {
        scripts[Key(std::nullopt, url)].push_back(std::move(answer));
    }
    void Answer(WebMethod method, std::string url, ScriptedAnswer answer) {
        scripts[Key(method, url)].push_back(std::move(answer));
    }
    void Respond(std::string url, long status, std::string body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
        Answer(std::move(url), ScriptedAnswer{status, std::move(headers), std::move(body)});
    }
    void FailConnection(std::string url, std::string error = "Cannot connect to destination host") {
        ScriptedAnswer answer;
        answer.connectionError = true;
        answer.error = std::move(error);
        Answer(std::move(url), std::move(answer));
    }
    // Forgets every answer; unscripted URLs fail with a connection error.
    void ClearAnswers() { scripts.clear(); }

    // Requests of `url` sent from now on wait until Release. While held, a request that will be
    // answered shows its status and headers, and the first `bytesFirst` body bytes arrive.
    void Hold(std::string url, std::size_t bytesFirst = 0) { holding[std::move(url)] = bytesFirst; }
    // Stops holding `url`; its held requests are answered at the next Poll.
    void Release(std::string_view url) {
        holding.erase(std::string(url));
        for (auto& run : running) {
            if (run.request && run.request->Url() == url) run.held = false;
        }
    }
    void ReleaseAll() {
        holding.clear();
        for (auto& run : running) run.held = false;
    }
    std::size_t HeldCount() const {
        return static_cast<std::size_t>(std::count_if(running.begin(), running.end(), [](const Run& r) {
            return r.request && r.held;
        }));
    }
    // Requests sent and not yet finished.
    std::size_t RunningCount() const {
        return static_cast<std::size_t>(std::count_if(running.begin(), running.end(),
                                                      [](const Run& r) { return r.request; }));
    }

    const std::vector<Recorded>& Requests() const { return recorded; }
    std::size_t CountOf(std::string_view url) const {
        return static_cast<std::size_t>(std::count_if(recorded.begin(), recorded.end(),
                                                      [&](const Recorded& r) { return r.url == url; }));
    }
    // The last request sent to `url`, or null.
    const Recorded* LastTo(std::string_view url) const {
        for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
            if (it->url == url) return &*it;
        }
        return nullptr;
    }

    void Poll() override {
        for (auto& run : running) {
            if (!run.request) continue;
            if (run.aborted) {
                run.sink->Finish(run.answer.status, false, false);
                WebResponse response = Partial(run);
                response.result = WebResult::ConnectionError;
                response.error = "Request aborted";
                End(run, std::move(response));
            } else if (run.held) {
                if (!run.begun) Begin(run, run.bytesFirst);
            } else {
                Complete(run);
            }
        }
        std::erase_if(running, [](const Run& r) { return !r.request; });
    }

protected:
    void Start(WebRequest& request) override {
        Recorded record;
        record.method = request.GetMethod();
        record.url = request.Url();
        record.headers = request.Headers();
        record.body = request.Body();
        record.bodyFile = request.BodyFile();
        record.target = request.TargetFile();

        Run run;
        run.request = &request;
        run.record = recorded.size();
        run.sink = std::make_unique<ResponseSink>(request.TargetFile(), request.MaxBytes());
        if (record.bodyFile) {
            std::error_code ignored;
            if (!Files::Read(*record.bodyFile, record.body, ignored)) {
                run.bodyError = "Can't read " + record.bodyFile->string();
            }
        }
        run.answer = Lookup(record.method, record.url);
        if (auto hold = holding.find(record.url); hold != holding.end()) {
            run.held = true;
            run.bytesFirst = hold->second;
        }
        recorded.push_back(std::move(record));
        running.push_back(std::move(run));
    }

    void Abort(WebRequest& request) override {
        if (Run* run = Find(request)) run->aborted = true;
    }

    void Forget(WebRequest& request) override {
        Run* run = Find(request);
        if (!run) return;
        run->sink->Finish(run->answer.status, false, false);
        recorded[run->record].aborted = true;
        run->request = nullptr;
    }

private:
    struct Run {
        WebRequest* request = nullptr;  // null once finished or forgotten
        std::size_t record = 0;
        ScriptedAnswer answer;
        std::unique_ptr<ResponseSink> sink;
        std::string bodyError;
        std::size_t bytesFirst = 0;
        std::size_t sentBytes = 0;  // body bytes delivered so far
        bool held = false;
        bool begun = false;  // status and headers shown
        bool aborted = false;
        bool writeFailed = false;
    };

    static std::string Key(std::optional<WebMethod> method, std::string_view url) {
        return std::string(method ? MethodName(*method) : "*") + " " + std::string(url);
    }

    ScriptedAnswer Lookup(WebMethod method, const std::string& url) {
        for (const auto& key : {Key(method, url), Key(std::nullopt, url)}) {
            auto it = scripts.find(key);
            if (it == scripts.end() || it->second.empty()) continue;
            ScriptedAnswer answer = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
            return answer;
        }
        ScriptedAnswer none;
        none.connectionError = true;
        none.error = "No scripted answer for " + std::string(MethodName(method)) + " " + url;
        return none;
    }

    Run* Find(const WebRequest& request) {
        for (auto& run : running) {
            if (run.request == &request) return &run;
        }
        return nullptr;
    }

    static WebHeaders HeadersOf(const ScriptedAnswer& answer) {
        WebHeaders headers;
        for (const auto& [name, value] : answer.headers) headers.Add(name, value);
        return headers;
    }

    static bool FailsToConnect(const Run& run) {
        return run.answer.connectionError || !run.bodyError.empty();
    }

    std::size_t BodyLimit(const Run& run) const {
        if (run.request->GetMethod() == WebMethod::Head) return 0;
        return std::min(run.answer.body.size(), run.answer.cutAfter.value_or(run.answer.body.size()));
    }

    void Deliver(Run& run, std::size_t upTo) {
        upTo = std::min(upTo, BodyLimit(run));
        if (run.writeFailed || upTo <= run.sentBytes) return;
        const std::string_view part =
            std::string_view(run.answer.body).substr(run.sentBytes, upTo - run.sentBytes);
        if (!run.sink->Write(run.answer.status, HeadersOf(run.answer), part)) run.writeFailed = true;
        run.sentBytes = upTo;
    }

    void Begin(Run& run, std::size_t bytesFirst) {
        run.begun = true;
        if (FailsToConnect(run)) return;
        Answered(*run.request, run.answer.status, HeadersOf(run.answer));
        Deliver(run, bytesFirst);
        Progress(*run.request, run.sink->Delivered(), 0);
    }

    WebResponse Partial(const Run& run) const {
        WebResponse response;
        if (FailsToConnect(run) || !run.begun) return response;
        response.code = run.answer.status;
        response.headers = HeadersOf(run.answer);
        response.downloadedBytes = run.sink->Delivered();
        return response;
    }

    void Complete(Run& run) {
        if (!run.begun) Begin(run, 0);
        WebResponse response = Partial(run);
        if (!run.bodyError.empty()) {
            run.sink->Finish(0, false, false);
            response.result = WebResult::DataProcessingError;
            response.error = run.bodyError;
            End(run, std::move(response));
            return;
        }
        if (run.answer.connectionError) {
            run.sink->Finish(0, false, false);
            response.result = WebResult::ConnectionError;
            response.error = run.answer.error.empty() ? "Cannot connect to destination host"
                                                      : run.answer.error;
            End(run, std::move(response));
            return;
        }
        Deliver(run, run.answer.body.size());
        const bool head = run.request->GetMethod() == WebMethod::Head;
        const bool cut = !head && BodyLimit(run) < run.answer.body.size();
        // An error answer stopped for its long body is still that answer.
        if (run.sink->ErrorBodyCut()) run.writeFailed = false;
        const bool accepted = !cut && !run.writeFailed && run.answer.status < 400;
        const bool sinkOk = run.sink->Finish(run.answer.status, accepted, head);
        response.downloadedBytes = run.sink->Delivered();
        response.uploadedBytes = recorded[run.record].body.size();
        response.body = run.sink->TakeMemory();
        if (run.writeFailed || !sinkOk) {
            response.result = WebResult::DataProcessingError;
            response.error = run.sink->Error();
        } else if (cut) {
            response.result = WebResult::ConnectionError;
            response.error = run.answer.error.empty() ? "Connection cut" : run.answer.error;
        } else if (run.answer.status >= 400) {
            response.result = WebResult::ProtocolError;
            response.error = run.answer.error.empty()
                                 ? std::string(StandardReasonPhrase(run.answer.status))
                                 : run.answer.error;
        } else {
            response.result = WebResult::Success;
        }
        End(run, std::move(response));
    }

    void End(Run& run, WebResponse response) {
        if (response.result == WebResult::ConnectionError && run.aborted) {
            recorded[run.record].aborted = true;
        }
        WebRequest* request = run.request;
        run.request = nullptr;
        Finish(*request, std::move(response));
    }

    std::map<std::string, std::deque<ScriptedAnswer>> scripts;  // by Key(method or "*", url)
    std::map<std::string, std::size_t, std::less<>> holding;    // url → bytes shown while held
    std::vector<Recorded> recorded;
    std::vector<Run> running;  // in the order sent
};

}  // namespace platform::testing

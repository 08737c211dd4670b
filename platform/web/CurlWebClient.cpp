#include "platform/web/CurlWebClient.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/Text.h"
#include "platform/web/ResponseSink.h"

namespace platform {

namespace {

constexpr long ConnectTimeoutSeconds = 30;
// A transfer that moves less than 1 byte/s for this long is dropped as a connection error.
constexpr long StallSeconds = 60;
constexpr long MaxRedirects = 10;
// libcurl's default is 16 KiB; bigger reads mean fewer write calls on big downloads.
constexpr long ReceiveBufferBytes = 256 * 1024;
// Only an upper bound: curl_multi_poll returns on socket activity, timers and wake-ups.
constexpr int PollWaitMs = 1000;
// Like a browser: a list of a thousand covers queues on a few connections instead of opening
// a thousand sockets.
constexpr long MaxConnectionsPerHost = 6;

std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
    std::string bytes;
    std::error_code ignored;
    if (!Files::Read(path, bytes, ignored)) return std::nullopt;
    return bytes;
}

// One request as the network sees it. Shared by the main thread (CurlWebClient::Impl::active)
// and the network thread (Impl::running); each field says who writes it.
struct Transfer {
    // Set-up: written by the main thread before the transfer is queued, read-only after.
    WebMethod method = WebMethod::Get;
    std::string url;
    std::vector<std::string> headerLines;
    std::string body;
    std::optional<std::filesystem::path> bodyFile;
    std::optional<WebTargetFile> target;
    std::uint64_t maxBytes = WebRequest::NoMaxBytes;
    bool httpsOnly = false;

    // Main thread → network thread.
    std::atomic<bool> abortRequested{false};

    // Network thread → main thread. The counters may be read at any time. The answer's code
    // and headers are written under `lock`, then `answerVersion` is bumped. `result` is
    // written before `finished` is set (release); from then on it belongs to the main thread.
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<std::uint64_t> uploaded{0};
    std::atomic<unsigned> answerVersion{0};
    std::mutex lock;
    long answeredCode = 0;
    WebHeaders answeredHeaders;
    std::atomic<bool> finished{false};
    WebResponse result;

    // Main thread only.
    unsigned seenVersion = 0;

    // Network thread only.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::optional<ResponseSink> sink;
    long code = 0;
    std::string reason;
    WebHeaders headers;
    int bodyFd = -1;
    curl_off_t bodyOffset = 0;
    std::string bodyError;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    void PublishAnswer() {
        {
            std::lock_guard guard(lock);
            answeredCode = code;
            answeredHeaders = headers;
        }
        answerVersion.fetch_add(1, std::memory_order_release);
    }

    void OnHeaderLine(std::string_view line) {
        line = Text::TrimAscii(line);
        if (line.starts_with("HTTP/")) {
            // A new answer (after a redirect or a 100 Continue): it replaces the last one's.
            headers.Clear();
            reason.clear();
            code = 0;
            std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
            rest = Text::TrimAscii(rest);
            auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
            if (ec != std::errc()) code = 0;
            reason = std::string(Text::TrimAscii(rest.substr(static_cast<std::size_t>(end - rest.data()))));
        } else if (line.empty()) {
            // The headers of an answer are complete. An interim answer, or a redirect that
            // libcurl goes on to follow, is not the answer the request reports.
            const bool interim = code > 0 && code < 200;
            const bool redirect = code >= 300 && code < 400 && headers.Has("Location");
            if (!interim && !redirect) PublishAnswer();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            headers.Add(Text::TrimAscii(line.substr(0, colon)), Text::TrimAscii(line.substr(colon + 1)));
        }
    }
};

// --- libcurl callbacks, on the network thread. None may throw into C code. ---

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t total = size * count;
    try {
        transfer.OnHeaderLine(std::string_view(data, total));
    } catch (...) {
        return 0;
    }
    return total;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t total = size * count;
    if (transfer.abortRequested.load(std::memory_order_relaxed)) return 0;
    try {
        if (!transfer.sink->Write(transfer.code, transfer.headers, std::string_view(data, total))) return 0;
    } catch (...) {
        return 0;
    }
    transfer.downloaded.store(transfer.sink->Delivered(), std::memory_order_relaxed);
    return total;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploadedNow) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.uploaded.store(static_cast<std::uint64_t>(uploadedNow), std::memory_order_relaxed);
    return transfer.abortRequested.load(std::memory_order_relaxed) ? 1 : 0;
}

size_t OnReadBody(char* buffer, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    for (;;) {
        const ssize_t got = ::pread(transfer.bodyFd, buffer, size * count, transfer.bodyOffset);
        if (got >= 0) {
            transfer.bodyOffset += got;
            return static_cast<size_t>(got);
        }
        if (errno == EINTR) continue;
        transfer.bodyError = "Can't read " + transfer.bodyFile->string() + ": " + std::strerror(errno);
        return CURL_READFUNC_ABORT;
    }
}

int OnSeekBody(void* user, curl_off_t offset, int origin) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    transfer.bodyOffset = offset;
    return CURL_SEEKFUNC_OK;
}

// Result of a transfer that libcurl ended with `code`.
WebResponse Classify(Transfer& transfer, CURLcode code) {
    WebResponse response;
    response.code = transfer.code;
    if (response.code == 0 && transfer.easy) {
        long seen = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &seen);
        response.code = seen;
    }
    // A transfer that completed before the abort was seen keeps its real result.
    const bool aborted = code != CURLE_OK && transfer.abortRequested.load();
    // An error answer stopped for its long body is still that answer.
    const bool answered = (code == CURLE_OK || transfer.sink->ErrorBodyCut()) && !aborted;
    const bool accepted = answered && response.code < 400;
    const bool sinkOk = transfer.sink->Finish(response.code, accepted,
                                              transfer.method == WebMethod::Head);
    const std::string curlText =
        transfer.errorBuffer[0] ? std::string(transfer.errorBuffer) : curl_easy_strerror(code);

    if (aborted) {
        response.result = WebResult::ConnectionError;
        response.error = "Request aborted";
    } else if (answered) {
        if (!sinkOk) {
            response.result = WebResult::DataProcessingError;
            response.error = transfer.sink->Error();
        } else if (response.code >= 400) {
            response.result = WebResult::ProtocolError;
            response.error = transfer.reason.empty() ? std::string(StandardReasonPhrase(response.code))
                                                     : transfer.reason;
        } else {
            response.result = WebResult::Success;
        }
    } else if (!transfer.sink->Error().empty()) {
        response.result = WebResult::DataProcessingError;
        response.error = transfer.sink->Error();
    } else if (!transfer.bodyError.empty()) {
        response.result = WebResult::DataProcessingError;
        response.error = transfer.bodyError;
    } else if (code == CURLE_WRITE_ERROR || code == CURLE_OUT_OF_MEMORY ||
               code == CURLE_BAD_CONTENT_ENCODING) {
        response.result = WebResult::DataProcessingError;
        response.error = curlText;
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
        response.result = WebResult::ProtocolError;
        response.error = curlText;
    } else {
        response.result = WebResult::ConnectionError;
        response.error = curlText;
    }
    response.headers = transfer.headers;
    response.body = transfer.sink->TakeMemory();
    response.downloadedBytes = transfer.sink->Delivered();
    response.uploadedBytes = transfer.uploaded.load();
    return response;
}

std::once_flag curlInitialised;

}  // namespace

struct CurlWebClient::Impl {
    // Fixed at construction, read by the network thread.
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    curl_slist* connectTo = nullptr;
    std::filesystem::path caBundle;
    // The extra CA (after the system's bundle when there is no hashed folder), handed to
    // libcurl from memory: no file of ours to outlive a killed app.
    std::string caBlob;
    std::string setupError;

    // Main thread only: the requests being run, to publish to in Poll.
    std::unordered_map<WebRequest*, std::shared_ptr<Transfer>> active;

    // Main thread → network thread, under queueLock.
    std::mutex queueLock;
    std::vector<std::shared_ptr<Transfer>> incoming;
    std::vector<std::shared_ptr<Transfer>> aborts;
    bool stopping = false;

    // Network thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
    std::thread network;

    void Wake() { curl_multi_wakeup(multi); }
    void Run() noexcept;
    void Begin(const std::shared_ptr<Transfer>& transfer);
    void End(Transfer& transfer, CURLcode code);
    void SetUpCaBundle(const Options& options);
};

void CurlWebClient::Impl::SetUpCaBundle(const Options& options) {
    if (options.extraCaFile.empty()) {
        caBundle = options.systemCaFile;
        return;
    }
    auto extra = ReadWhole(options.extraCaFile);
    if (!extra || extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        setupError = "Web: no certificate in CA file " + options.extraCaFile.string();
        caBundle = options.systemCaFile;
        return;
    }
    // The extra CA adds to the system store. libcurl reads a blob anew for every connection,
    // so the system's certificates stay in its hashed folder when it has one (looked up per
    // issuer, about 25 ms less per connection than parsing the whole bundle each time).
    std::filesystem::path system = options.systemCaFile;
    if (system.empty()) {
        if (CURL* probe = curl_easy_init()) {
            char* folder = nullptr;
            char* builtIn = nullptr;
            std::error_code ec;
            const bool hashed = curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder) == CURLE_OK && folder &&
                                std::filesystem::is_directory(folder, ec);
            if (!hashed && curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn) {
                system = builtIn;
            }
            curl_easy_cleanup(probe);
        }
    }
    std::string bundle = system.empty() ? std::string() : ReadWhole(system).value_or("");
    bundle.append("\n").append(*extra);
    caBlob = std::move(bundle);
}

void CurlWebClient::Impl::Begin(const std::shared_ptr<Transfer>& shared) {
    Transfer& t = *shared;
    t.sink.emplace(t.target, t.maxBytes);
    if (t.abortRequested) {
        End(t, CURLE_ABORTED_BY_CALLBACK);
        return;
    }
    t.easy = curl_easy_init();
    if (!t.easy) {
        std::strncpy(t.errorBuffer, "Can't start a transfer", sizeof t.errorBuffer - 1);
        End(t, CURLE_FAILED_INIT);
        return;
    }
    CURL* easy = t.easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A server must not be able to send us to a local file; what came from one stays on TLS.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, t.httpsOnly ? "https" : "http,https,file");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, t.httpsOnly ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MaxRedirects);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caBlob.empty()) {
        curl_blob blob{caBlob.data(), caBlob.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    } else if (!caBundle.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caBundle.c_str());
    }
    if (connectTo) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, StallSeconds);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

    for (const std::string& line : t.headerLines) {
        curl_slist* longer = curl_slist_append(t.headerList, line.c_str());
        if (!longer) {
            End(t, CURLE_OUT_OF_MEMORY);
            return;
        }
        t.headerList = longer;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headerList);

    const bool hasBody = t.method == WebMethod::Post || t.method == WebMethod::Put ||
                         (t.method == WebMethod::Delete && (!t.body.empty() || t.bodyFile));
    switch (t.method) {
        case WebMethod::Get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
        case WebMethod::Head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
        case WebMethod::Post: break;
        case WebMethod::Put: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT"); break;
        case WebMethod::Delete: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    if (hasBody) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (t.bodyFile) {
            do {
                t.bodyFd = ::open(t.bodyFile->c_str(), O_RDONLY | O_CLOEXEC);
            } while (t.bodyFd < 0 && errno == EINTR);
            struct stat info {};
            if (t.bodyFd < 0 || ::fstat(t.bodyFd, &info) != 0) {
                t.bodyError = "Can't read " + t.bodyFile->string() + ": " + std::strerror(errno);
                End(t, CURLE_READ_ERROR);
                return;
            }
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnReadBody);
            curl_easy_setopt(easy, CURLOPT_READDATA, &t);
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, OnSeekBody);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
        } else {
            // libcurl reads the bytes from `t.body`, which lives as long as the transfer.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data());
        }
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        std::strncpy(t.errorBuffer, "Can't start a transfer", sizeof t.errorBuffer - 1);
        End(t, CURLE_FAILED_INIT);
        return;
    }
    running.emplace(easy, shared);
}

void CurlWebClient::Impl::End(Transfer& t, CURLcode code) {
    if (!t.sink) t.sink.emplace(t.target, t.maxBytes);
    WebResponse response = Classify(t, code);
    if (t.easy) {
        curl_multi_remove_handle(multi, t.easy);
        curl_easy_cleanup(t.easy);
    }
    curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    if (t.bodyFd >= 0) ::close(t.bodyFd);
    t.bodyFd = -1;
    t.sink.reset();
    t.result = std::move(response);
    std::shared_ptr<Transfer> keep;  // `t` may be owned by `running` only
    if (t.easy) {
        if (auto it = running.find(t.easy); it != running.end()) {
            keep = std::move(it->second);
            running.erase(it);
        }
        t.easy = nullptr;
    }
    t.finished.store(true, std::memory_order_release);
}

void CurlWebClient::Impl::Run() noexcept {
    std::vector<std::shared_ptr<Transfer>> starting;
    std::vector<std::shared_ptr<Transfer>> stopped;
    for (;;) {
        bool stop = false;
        try {
            {
                std::lock_guard guard(queueLock);
                starting.swap(incoming);
                stopped.swap(aborts);
                stop = stopping;
            }
            for (const auto& transfer : starting) Begin(transfer);
            starting.clear();
            for (const auto& transfer : stopped) {
                if (transfer->easy && running.contains(transfer->easy)) {
                    End(*transfer, CURLE_ABORTED_BY_CALLBACK);
                }
            }
            stopped.clear();
            if (stop) {
                while (!running.empty()) {
                    auto transfer = running.begin()->second;
                    transfer->abortRequested = true;
                    End(*transfer, CURLE_ABORTED_BY_CALLBACK);
                }
                return;
            }
            int stillRunning = 0;
            curl_multi_perform(multi, &stillRunning);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                if (auto it = running.find(message->easy_handle); it != running.end()) {
                    auto transfer = it->second;
                    End(*transfer, message->data.result);
                }
            }
            curl_multi_poll(multi, nullptr, 0, PollWaitMs, nullptr);
        } catch (...) {
            // Out of memory, most likely: drop this round's work and go on. A transfer still
            // in `starting` was never begun, so it is ended here.
            for (const auto& transfer : starting) {
                if (!transfer->finished) {
                    try {
                        End(*transfer, CURLE_OUT_OF_MEMORY);
                    } catch (...) {
                        transfer->finished.store(true, std::memory_order_release);
                    }
                }
            }
            starting.clear();
            stopped.clear();
            if (stop) return;
        }
    }
}

// --- CurlWebClient ---

CurlWebClient::Options CurlWebClient::OptionsFromEnvironment() {
    Options options;
    if (const char* file = std::getenv("CADRO_CA_FILE"); file && *file) options.extraCaFile = file;
    if (const char* to = std::getenv("CADRO_CONNECT_TO"); to && *to) options.connectTo = to;
    return options;
}

CurlWebClient::CurlWebClient(Options options) : impl(std::make_unique<Impl>()) {
    std::call_once(curlInitialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl->SetUpCaBundle(options);
    std::string_view entries = options.connectTo;
    while (!entries.empty()) {
        const auto comma = std::min(entries.find(','), entries.size());
        const std::string entry(Text::TrimAscii(entries.substr(0, comma)));
        entries.remove_prefix(std::min(comma + 1, entries.size()));
        if (!entry.empty()) {
            if (curl_slist* longer = curl_slist_append(impl->connectTo, entry.c_str())) {
                impl->connectTo = longer;
            }
        }
    }
    impl->multi = curl_multi_init();
    impl->share = curl_share_init();
    if (!impl->multi || !impl->share) throw std::runtime_error("libcurl could not be initialised");
    // Every transfer runs on the network thread, so the shared data needs no lock callbacks.
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, MaxConnectionsPerHost);
    if (!impl->setupError.empty()) Services::GetLog().Error(impl->setupError);
    if (!impl->caBlob.empty()) {
        Services::GetLog().Info("Web: trusting " + options.extraCaFile.string() +
                                " besides the system's certificates");
    }
    impl->network = std::thread([impl = impl.get()] { impl->Run(); });
}

CurlWebClient::~CurlWebClient() {
    {
        std::lock_guard guard(impl->queueLock);
        impl->stopping = true;
    }
    impl->Wake();
    impl->network.join();
    // The network thread ended every transfer on its way out.
    for (auto& [request, transfer] : impl->active) {
        WebResponse response = std::move(transfer->result);
        response.error = "Web client shut down";
        response.result = WebResult::ConnectionError;
        Finish(*request, std::move(response));
    }
    impl->active.clear();
    curl_multi_cleanup(impl->multi);
    curl_share_cleanup(impl->share);
    curl_slist_free_all(impl->connectTo);
}


const std::string& CurlWebClient::SetupError() const { return impl->setupError; }

void CurlWebClient::Start(WebRequest& request) {
    auto transfer = std::make_shared<Transfer>();
    transfer->method = request.GetMethod();
    transfer->url = request.Url();
    for (const auto& [name, value] : request.Headers().All()) {
        // libcurl sends "Name;" as a header with an empty value; "Name:" would remove it.
        transfer->headerLines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // Bodies over 1 MiB would wait for a "100 Continue" that some servers never send; a file
    // upload does ask first, so a refusal (full, too large, logged out) comes before any body byte
    // and is never lost to a reset of a connection the server stopped reading.
    if (!request.Headers().Has("Expect") && !request.BodyFile()) transfer->headerLines.emplace_back("Expect:");
    // libcurl would call any body a form.
    const bool sendsBody = !request.Body().empty() || request.BodyFile();
    const bool bodyMethod = request.GetMethod() == WebMethod::Post ||
                            request.GetMethod() == WebMethod::Put;
    if (!request.Headers().Has("Content-Type") && (sendsBody || bodyMethod)) {
        transfer->headerLines.emplace_back(sendsBody ? "Content-Type: application/octet-stream"
                                                     : "Content-Type:");
    }
    transfer->body = request.Body();
    transfer->bodyFile = request.BodyFile();
    transfer->target = request.TargetFile();
    transfer->maxBytes = request.MaxBytes();
    transfer->httpsOnly = request.HttpsOnly();
    {
        std::lock_guard guard(impl->queueLock);
        impl->incoming.push_back(transfer);
    }
    impl->active.emplace(&request, std::move(transfer));
    impl->Wake();
}

void CurlWebClient::Abort(WebRequest& request) {
    assert(OnOwnerThread());
    auto it = impl->active.find(&request);
    if (it == impl->active.end()) return;
    it->second->abortRequested = true;
    {
        std::lock_guard guard(impl->queueLock);
        impl->aborts.push_back(it->second);
    }
    impl->Wake();
}

void CurlWebClient::Forget(WebRequest& request) {
    assert(OnOwnerThread());
    auto it = impl->active.find(&request);
    if (it == impl->active.end()) return;
    Abort(request);
    impl->active.erase(it);
}

void CurlWebClient::Poll() {
    assert(OnOwnerThread() && "web requests are polled on the main thread");
    for (auto it = impl->active.begin(); it != impl->active.end();) {
        WebRequest& request = *it->first;
        Transfer& transfer = *it->second;
        if (transfer.finished.load(std::memory_order_acquire)) {
            Finish(request, std::move(transfer.result));
            it = impl->active.erase(it);
            continue;
        }
        Progress(request, transfer.downloaded.load(std::memory_order_relaxed),
                 transfer.uploaded.load(std::memory_order_relaxed));
        if (const unsigned version = transfer.answerVersion.load(std::memory_order_acquire);
            version != transfer.seenVersion) {
            transfer.seenVersion = version;
            std::lock_guard guard(transfer.lock);
            Answered(request, transfer.answeredCode, transfer.answeredHeaders);
        }
        ++it;
    }
}

}  // namespace platform

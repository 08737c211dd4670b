#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Routine.h"

namespace platform {

class WebClient;

// Headers of one answer, looked up case-insensitively. A name that came more than once maps
// to its values joined with ", ", as HTTP allows.
class WebHeaders {
public:
    void Add(std::string_view name, std::string_view value);
    // Replaces every header of that name.
    void Set(std::string_view name, std::string_view value);
    // The value, or the empty string when the header is missing.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& All() const { return entries; }
    bool Empty() const { return entries.empty(); }
    void Clear() { entries.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> entries;  // names as received, in order
};

enum class WebMethod { Get, Head, Post, Put, Delete };
std::string_view MethodName(WebMethod method);

enum class WebResult {
    InProgress,           // not sent yet, or still running
    Success,              // an answer below 400, or a local file read
    ConnectionError,      // no answer: unreachable, refused, TLS refused, cut, timed out, aborted
    ProtocolError,        // an answer of 400 or more (its code is kept)
    DataProcessingError,  // the answer or the body could not be written or read here
};
std::string_view ResultName(WebResult result);
// `text` percent-encoded (RFC 3986): everything but the unreserved characters and those in `keep`.
std::string PercentEncode(std::string_view text, std::string_view keep = {});
// The "file://" URL of an absolute path, percent-encoded so any file name works.
std::string FileUrl(const std::filesystem::path& absolutePath);

// True for an "https://" URL (the scheme in any letter case). Every URL built from what a
// server sent must pass this: see WebRequest::RequireHttps.
bool IsHttpsUrl(std::string_view url);

// "Not Found" for 404: the error text of an answer that came without a reason phrase (HTTP/2).
std::string_view StandardReasonPhrase(long code);

// How a body streamed into a file meets what the file already holds.
enum class FileMode {
    Replace,  // the file becomes the body
    Append,   // the body goes after the file's bytes; a missing file is created
    Resume,   // appended when the answer is 206 (a range), else the file becomes the body: a whole
              // body never lands after partial data. A range that does not start at the file's
              // end is refused (DataProcessingError) and the file is left as it was.
};

struct WebTargetFile {
    std::filesystem::path path;
    FileMode mode = FileMode::Replace;
    // A request that does not succeed (aborted, cut, refused) leaves no file behind.
    bool deleteOnFailure = false;
};

// What a client reports to a request: while running (code, headers, byte counts) and at the end.
struct WebResponse {
    WebResult result = WebResult::InProgress;
    long code = 0;
    WebHeaders headers;
    std::string body;
    std::string error;
    std::uint64_t downloadedBytes = 0;
    std::uint64_t uploadedBytes = 0;
};

// One HTTP(S) request, or a GET of a "file://" URL, awaited by frame routines:
//
//   auto request = WebRequest::Get(url);
//   request->SetTargetFile(partial, FileMode::Resume).SetHeader("Range", "bytes=100-");
//   request->Send();                    // to Services::GetWeb()
//   co_await UntilDone(*request);
//   if (request->Succeeded()) ...
//
// Threads: a request is a main-thread object; every member is for the main thread. The client
// copies what the network needs when it is sent, and hands progress and the result back in its
// Poll (subscribed to Host::Polling), so all a routine reads changes only between frames and a
// routine never sees a half-finished request.
//
// Ownership: whoever holds the request (usually a shared_ptr kept by the routine and its
// component). Destroying a running request aborts it, so a stopped routine releases its
// transfer. The client must outlive the requests it runs, or, when destroyed first, it ends
// them with a connection error.
//
// Done means the network is through with it: an aborted request reports done only once the
// network thread no longer writes to its target file.
class WebRequest final : public Pending {
public:
    using Method = WebMethod;
    using Result = WebResult;

    // The most an answer kept in memory may hold unless SetMaxBytes says otherwise: far above
    // any list, cover or reply the app reads, far below what would hurt the phone.
    static constexpr std::uint64_t DefaultMaxMemoryBytes = 16 * 1024 * 1024;
    // What SetMaxBytes leaves a file target when not called: the caller knows the size.
    static constexpr std::uint64_t NoMaxBytes = UINT64_MAX;
    // The error text of a request refused by RequireHttps.
    static constexpr std::string_view NotHttpsError = "Refused: not an https:// URL";

    WebRequest(Method method, std::string url);
    ~WebRequest() override;
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    static std::shared_ptr<WebRequest> Create(Method method, std::string url);
    static std::shared_ptr<WebRequest> Get(std::string url);
    static std::shared_ptr<WebRequest> Head(std::string url);
    // A POST whose body is `body`, sent with the header Content-Type.
    static std::shared_ptr<WebRequest> Post(std::string url, std::string body,
                                            std::string contentType);

    // --- Set-up, before Send ---
    // Replaces a header of the same name (case-insensitive).
    WebRequest& SetHeader(std::string_view name, std::string_view value);
    // The body of a POST, PUT or DELETE; ignored for GET and HEAD.
    WebRequest& SetBody(std::string bytes);
    // The body is read from `file` as it is sent (an upload); the file must exist then.
    WebRequest& SetBodyFile(std::filesystem::path file);
    // The answer's body streams into `file` instead of memory. An answer of 400 or more never
    // touches the file: its body (up to 64 KiB) is kept as Text().
    WebRequest& SetTargetFile(std::filesystem::path file, FileMode mode = FileMode::Replace,
                              bool deleteOnFailure = false);
    // The most the answer may make: bytes of a body kept in memory, or the length of the target
    // file afterwards (what a resumed or appended file held counts). An answer that would pass
    // it stops there and fails (DataProcessingError); a file keeps the bytes up to the limit.
    // Default: DefaultMaxMemoryBytes in memory, no limit for a file. Error answers keep at most
    // ResponseSink::MaxErrorBody bytes of body either way, and a 206 never more than its range.
    WebRequest& SetMaxBytes(std::uint64_t bytes);
    // For a URL that came from a server (a list, a reply, a header): only https:// is fetched,
    // redirects included. Anything else ends the request at Send with a connection error whose
    // text is NotHttpsError, without touching the network or a file. The app's own local files
    // ("file://" URLs it builds itself) are fetched by requests that do not call this.
    WebRequest& RequireHttps();

    Method GetMethod() const { return method; }
    const std::string& Url() const { return url; }
    const WebHeaders& Headers() const { return headers; }
    const std::string& Body() const { return body; }
    const std::optional<std::filesystem::path>& BodyFile() const { return bodyFile; }
    const std::optional<WebTargetFile>& TargetFile() const { return target; }
    // The limit in force: SetMaxBytes's, else the default for the target.
    std::uint64_t MaxBytes() const;
    bool HttpsOnly() const { return httpsOnly; }

    // Sends through the installed client (Services::GetWeb()) or through `client`. A request is
    // sent once; sending it again is a set-up fault (std::logic_error).
    void Send();
    void Send(WebClient& client);

    // Stops the transfer; the request ends with a connection error ("Request aborted") at a
    // later frame. An abort that comes after the network finished leaves the real result.
    // Aborting a request not yet sent ends it at once.
    void Abort();

    // --- Progress and result, as of this frame ---
    bool IsDone() const override { return done; }
    Result GetResult() const { return response.result; }
    bool Succeeded() const { return response.result == Result::Success; }
    // The HTTP status of the answer (known once its headers arrived); 0 without one.
    long ResponseCode() const { return response.code; }
    // The empty string when the answer did not carry the header.
    std::string ResponseHeader(std::string_view name) const { return response.headers.Get(name); }
    const WebHeaders& ResponseHeaders() const { return response.headers; }
    // The body kept in memory: the answer, or an error answer's body when a file was the target.
    const std::string& Text() const { return response.body; }
    std::string TakeText() { return std::move(response.body); }
    // Why it failed, for logs: a reason phrase ("Not Found") or the network's message.
    const std::string& Error() const { return response.error; }
    // Body bytes written to the target (memory or file) so far.
    std::uint64_t DownloadedBytes() const { return response.downloadedBytes; }
    std::uint64_t UploadedBytes() const { return response.uploadedBytes; }

private:
    friend class WebClient;

    Method method;
    std::string url;
    WebHeaders headers;
    std::string body;
    std::optional<std::filesystem::path> bodyFile;
    std::optional<WebTargetFile> target;
    std::optional<std::uint64_t> maxBytes;
    bool httpsOnly = false;

    WebClient* client = nullptr;  // set while the client runs it
    bool sent = false;
    bool done = false;
    WebResponse response;
};

}  // namespace platform

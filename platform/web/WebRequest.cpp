/*
 * Holds what a web request is made of and the steps it goes through, whichever client runs it. A
 * request is filled in by its setters, then WebClient::Send marks it sent, links it to the client
 * and calls Start. While it runs, the client publishes counts, status and headers through Progress
 * and Answered, and Finish stores the final response and cuts the link. The `sent`, `done` and
 * `client` fields carry this state, and Abort and the destructor choose what to do from them. The
 * header list and the URL helpers compare names and schemes without regard to ASCII case.
 */
#include "platform/web/WebRequest.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "platform/Services.h"
#include "platform/web/WebClient.h"

namespace platform {

namespace {
// Folds A-Z only, so the locale has no say. The sizes are compared first because std::equal reads
// as many characters from `b` as `a` has.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}
}  // namespace

// --- WebHeaders ---

void WebHeaders::Add(std::string_view name, std::string_view value) {
    // A repeated name is joined to the first entry: "a" and then "b" become "a, b", under the
    // spelling that came first.
    for (auto& [have, joined] : entries) {
        if (SameName(have, name)) {
            joined.append(", ").append(value);
            return;
        }
    }
    entries.emplace_back(name, value);
}

void WebHeaders::Set(std::string_view name, std::string_view value) {
    // Drops the old value whatever its spelling; the new one goes to the end of the list.
    std::erase_if(entries, [&](const auto& entry) { return SameName(entry.first, name); });
    entries.emplace_back(name, value);
}

std::string WebHeaders::Get(std::string_view name) const {
    for (const auto& [have, value] : entries) {
        if (SameName(have, name)) return value;
    }
    // An absent header and an empty one look the same here; Has tells them apart.
    return {};
}

bool WebHeaders::Has(std::string_view name) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& entry) { return SameName(entry.first, name); });
}

std::string_view MethodName(WebMethod method) {
    switch (method) {
        case WebMethod::Get: return "GET";
        case WebMethod::Head: return "HEAD";
        case WebMethod::Post: return "POST";
        case WebMethod::Put: return "PUT";
        case WebMethod::Delete: return "DELETE";
    }
    // Reached only by a value that no case names.
    return "GET";
}

std::string_view ResultName(WebResult result) {
    switch (result) {
        case WebResult::InProgress: return "InProgress";
        case WebResult::Success: return "Success";
        case WebResult::ConnectionError: return "ConnectionError";
        case WebResult::ProtocolError: return "ProtocolError";
        case WebResult::DataProcessingError: return "DataProcessingError";
    }
    return "?";
}

// Works on bytes, so a UTF-8 character becomes several escapes: "a b/é" with "/" kept gives
// "a%20b/%C3%A9". Text that is already encoded is encoded again, "%20" becoming "%2520", unless
// `keep` holds the percent sign.
std::string PercentEncode(std::string_view text, std::string_view keep) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // char may be signed; without the cast a byte above 0x7F could give a negative index into
        // Hex.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~' || keep.find(c) != std::string_view::npos;
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += Hex[byte >> 4];
            out += Hex[byte & 0xF];
        }
    }
    return out;
}

std::string FileUrl(const std::filesystem::path& absolutePath) {
    return "file://" + PercentEncode(absolutePath.string(), "/");
}

bool IsHttpsUrl(std::string_view url) {
    constexpr std::string_view Scheme = "https://";
    return url.size() > Scheme.size() && SameName(url.substr(0, Scheme.size()), Scheme);
}

std::string_view StandardReasonPhrase(long code) {
    switch (code) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 507: return "Insufficient Storage";
        // Other codes get the name of their class: 418 gives "Client Error", 599 "Server Error",
        // and anything below 400 an empty text.
        default: return code >= 500 ? "Server Error" : code >= 400 ? "Client Error" : "";
    }
}

// --- WebRequest ---

WebRequest::WebRequest(Method method, std::string url) : method(method), url(std::move(url)) {}

WebRequest::~WebRequest() {
    // `client` is set only from Send until Finish, so a request that was never sent or has ended
    // skips this.
    if (client) client->Forget(*this);
}

std::shared_ptr<WebRequest> WebRequest::Create(Method method, std::string url) {
    return std::make_shared<WebRequest>(method, std::move(url));
}

std::shared_ptr<WebRequest> WebRequest::Get(std::string url) {
    return Create(Method::Get, std::move(url));
}

std::shared_ptr<WebRequest> WebRequest::Head(std::string url) {
    return Create(Method::Head, std::move(url));
}

std::shared_ptr<WebRequest> WebRequest::Post(std::string url, std::string body,
                                             std::string contentType) {
    auto request = Create(Method::Post, std::move(url));
    // Content-Type is an ordinary header here: a later SetHeader with that name replaces it.
    request->SetBody(std::move(body)).SetHeader("Content-Type", contentType);
    return request;
}

WebRequest& WebRequest::SetHeader(std::string_view name, std::string_view value) {
    headers.Set(name, value);
    return *this;
}

WebRequest& WebRequest::SetBody(std::string bytes) {
    body = std::move(bytes);
    // A request has one body, from memory or from a file; the setter called last wins.
    bodyFile.reset();
    return *this;
}

WebRequest& WebRequest::SetBodyFile(std::filesystem::path file) {
    body.clear();
    bodyFile = std::move(file);
    return *this;
}

WebRequest& WebRequest::SetTargetFile(std::filesystem::path file, FileMode mode,
                                      bool deleteOnFailure) {
    target = WebTargetFile{std::move(file), mode, deleteOnFailure};
    return *this;
}

WebRequest& WebRequest::SetMaxBytes(std::uint64_t bytes) {
    maxBytes = bytes;
    return *this;
}

WebRequest& WebRequest::RequireHttps() {
    httpsOnly = true;
    return *this;
}

std::uint64_t WebRequest::MaxBytes() const {
    // An explicit limit wins even when it is 0. The target is looked at on each call, so
    // SetTargetFile and SetMaxBytes may come in either order.
    if (maxBytes) return *maxBytes;
    return target ? NoMaxBytes : DefaultMaxMemoryBytes;
}

void WebRequest::Send() { Send(Services::GetWeb()); }

void WebRequest::Send(WebClient& to) { to.Send(*this); }

// A finished request keeps its result. One not yet sent ends at once, and since it is marked sent,
// a later Send throws. A running one is handed to its client and is not done until the client
// calls Finish.
void WebRequest::Abort() {
    if (done) return;
    if (!sent) {
        sent = true;
        done = true;
        response.result = Result::ConnectionError;
        response.error = "Request aborted";
        return;
    }
    if (client) client->Abort(*this);
}

// --- WebClient ---

void WebClient::Send(WebRequest& request) {
    assert(OnOwnerThread() && "web requests are sent on the main thread");
    // Thrown before anything is changed, so the first sending goes on undisturbed.
    if (request.sent) throw std::logic_error("web request sent twice: " + request.url);
    request.sent = true;
    // Checked here, for every client, so no implementation can forget it.
    if (request.httpsOnly && !IsHttpsUrl(request.url)) {
        // Ends without Start and without a client: the caller finds it done as soon as Send
        // returns.
        request.done = true;
        request.response.result = WebResult::ConnectionError;
        request.response.error = std::string(WebRequest::NotHttpsError);
        return;
    }
    // Set before Start: if Start already ended the request through Finish, setting it afterwards
    // would bring back the link that Finish had cleared.
    request.client = this;
    Start(request);
}

void WebClient::Progress(WebRequest& request, std::uint64_t downloaded, std::uint64_t uploaded) {
    // The counts replace the old ones, so pass running totals, not the bytes since the last call.
    request.response.downloadedBytes = downloaded;
    request.response.uploadedBytes = uploaded;
}

void WebClient::Answered(WebRequest& request, long code, const WebHeaders& headers) {
    request.response.code = code;
    request.response.headers = headers;
}

void WebClient::Finish(WebRequest& request, WebResponse response) {
    // Replaces the whole response, including what Progress and Answered published, so `response`
    // must carry the final code, headers and counts itself.
    request.response = std::move(response);
    request.done = true;
    request.client = nullptr;
}

}  // namespace platform

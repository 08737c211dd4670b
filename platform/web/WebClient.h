#pragma once

#include <thread>

#include "platform/web/WebRequest.h"

namespace platform {

// Runs web requests. The app installs one in ServiceSet::web and subscribes its Poll to
// Host::Polling:
//   host.Polling.Subscribe([&web] { web.Poll(); });
// Main thread only: the thread that made the client sends, aborts and polls. Implementations
// keep a pointer to each running request and hand it its progress and result in Poll only.
class WebClient {
public:
    WebClient() = default;
    virtual ~WebClient() = default;
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    // Starts `request`. A request is sent once (std::logic_error otherwise).
    void Send(WebRequest& request);

    // Hands progress and finished results to the requests; once per frame.
    virtual void Poll() = 0;

protected:
    friend class WebRequest;

    virtual void Start(WebRequest& request) = 0;
    // Stops it; the request is finished later, by Poll.
    virtual void Abort(WebRequest& request) = 0;
    // The request is being destroyed: stop it if running and never touch it again.
    virtual void Forget(WebRequest& request) = 0;

    // For implementations, in Poll: publish what the network learned so far ...
    static void Progress(WebRequest& request, std::uint64_t downloaded, std::uint64_t uploaded);
    static void Answered(WebRequest& request, long code, const WebHeaders& headers);
    // ... and end it (the request lets go of the client).
    static void Finish(WebRequest& request, WebResponse response);

    bool OnOwnerThread() const { return std::this_thread::get_id() == owner; }

private:
    const std::thread::id owner = std::this_thread::get_id();
};

}  // namespace platform

#pragma once

#include <chrono>
#include <ostream>

#include "platform/testing/Wait.h"
#include "platform/web/WebClient.h"

namespace platform {
inline void PrintTo(WebResult result, std::ostream* out) { *out << ResultName(result); }
}  // namespace platform

namespace webtest {

// Polls `client` until `done()` holds or about 30 s have passed; the caller asserts the result.
// The short sleeps only give the real network time: no outcome depends on how long it takes.
template <typename Done>
bool PollUntil(platform::WebClient& client, Done done) {
    using namespace std::chrono_literals;
    return platform::testing::WaitUntil(
        [&] {
            client.Poll();
            return done();
        },
        30s, 2ms);
}

inline bool AwaitRequest(platform::WebClient& client, const platform::WebRequest& request) {
    return PollUntil(client, [&] { return request.IsDone(); });
}

}  // namespace webtest

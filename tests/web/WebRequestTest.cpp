/*
 * Checks header lookup, the life of a request and file URL encoding without a network, with a
 * scripted client where a request has to be sent.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/testing/ScriptedWebClient.h"
#include "platform/web/WebRequest.h"

namespace {

using platform::WebHeaders;
using platform::WebRequest;
using platform::WebResult;

TEST(WebHeaders, LookUpIgnoresCaseAndJoinsRepeats) {
    WebHeaders headers;
    headers.Add("Content-Length", "42");
    headers.Add("Set-Cookie", "a=1");
    headers.Add("set-cookie", "b=2");
    EXPECT_EQ(headers.Get("content-length"), "42");
    EXPECT_EQ(headers.Get("SET-COOKIE"), "a=1, b=2");
    EXPECT_EQ(headers.Get("Content-Range"), "");
    // One letter short of a stored name: a prefix must not count as a match.
    EXPECT_FALSE(headers.Has("Content-Lengt"));
    headers.Set("CONTENT-LENGTH", "7");
    EXPECT_EQ(headers.Get("Content-Length"), "7");
    // Two names remain: the cookies share one entry, and Set() replaced the length instead of
    // adding a second one.
    EXPECT_EQ(headers.All().size(), 2u);
}

// A request can be aborted without ever having had a client, and it can be sent just once, even on
// the same client.
TEST(WebRequestLife, AbortBeforeSendEndsAtOnceAndSendingTwiceIsAFault) {
    auto unsent = WebRequest::Get("https://localhost/x");
    unsent->Abort();
    EXPECT_TRUE(unsent->IsDone());
    EXPECT_EQ(unsent->GetResult(), WebResult::ConnectionError);

    platform::testing::ScriptedWebClient web;
    auto request = WebRequest::Get("https://localhost/x");
    request->Send(web);
    EXPECT_THROW(request->Send(web), std::logic_error);
}

// The request outlives its client here. It must still end, with an error, or code waiting for it
// would never go on.
TEST(WebRequestLife, AClientGoneFirstEndsItsRequests) {
    auto request = WebRequest::Get("https://localhost/x");
    {
        platform::testing::ScriptedWebClient web;
        request->Send(web);
    }
    EXPECT_TRUE(request->IsDone());
    EXPECT_EQ(request->Error(), "Web client shut down");
}

}  // namespace

namespace {

// Slashes stay as they are. Other characters are escaped byte by byte in UTF-8, so "é" becomes
// %C3%A9, and "%" itself becomes %25 so that it can't be read as an escape.
TEST(WebRequestFileUrl, EncodesEverythingButUnreservedCharacters) {
    struct Case {
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"/music/song.mp3", "file:///music/song.mp3"},
        {"/music/my song #1?.mp3", "file:///music/my%20song%20%231%3F.mp3"},
        {"/music/Café 100%.mp3", "file:///music/Caf%C3%A9%20100%25.mp3"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::FileUrl(c.path), c.url);
}

}  // namespace

#include "comm/CadroComm.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "CommClient/Session.h"
#include "CommClient/SharedSlot.h"
#include "CommClient/Wakeup.h"
#include "platform/ConcurrentQueue.h"
#include "platform/Host.h"
#include "platform/Log.h"
#include "platform/Services.h"

namespace cadro {

using LibCommClient::Bytes;
using LibCommClient::MemberPtr;
using LibCommClient::Session;

struct CadroComm::Shared {
    // Any thread posts; only the component's Update runs the actions, on the main thread.
    platform::ConcurrentQueue<std::function<void()>> mainQueue;
    // Written on the main thread, read on the UDP receive thread for every datagram.
    LibCommClient::SharedSlot<const VoiceCallback> voiceReceived;

    void Post(std::function<void()> action) { mainQueue.Enqueue(std::move(action)); }

    // The connect attempts. Each runs on a joinable thread of this list; the component's end
    // cancels the ones still waiting for a server and joins them all.
    struct Attempt {
        std::thread thread;
        bool done = false;
    };
    std::mutex attemptLock;
    std::condition_variable attemptEnded;
    std::list<Attempt> attempts;
    bool closing = false;
    // Readable once closing: every attempt's connect waits on it as well.
    LibCommClient::Wakeup cancel;

    void RunAttempt(std::function<void(int cancelFd)> work) {
        ReapAttempts();
        std::lock_guard guard(attemptLock);
        auto attempt = attempts.emplace(attempts.end());
        attempt->thread = std::thread([this, attempt, work = std::move(work)] {
            work(cancel.Fd());
            std::lock_guard done(attemptLock);
            attempt->done = true;
            attemptEnded.notify_all();
        });
    }

    // Joins the attempts that have ended; they hold no thread of the process any more.
    void ReapAttempts() {
        std::list<Attempt> ended;
        {
            std::lock_guard guard(attemptLock);
            for (auto it = attempts.begin(); it != attempts.end();) {
                const auto next = std::next(it);
                if (it->done) ended.splice(ended.end(), attempts, it);
                it = next;
            }
        }
        for (auto& attempt : ended) attempt.thread.join();
    }

    // A result reaches the main thread only while the component is there to take it; after its
    // end, the attempt keeps its session and closes it on its own thread.
    bool PostResult(std::function<void()> action) {
        std::lock_guard guard(attemptLock);
        if (closing) return false;
        Post(std::move(action));
        return true;
    }

    // Cancels the attempts' connects and joins them, waiting at most `bound`. A connect cannot be
    // cancelled in its name lookup: an attempt still there after the bound is left to end on its
    // own (it holds this object), and said so.
    void CloseAttempts(std::chrono::milliseconds bound) {
        {
            std::unique_lock guard(attemptLock);
            closing = true;
            cancel.Signal();
            attemptEnded.wait_for(guard, bound, [this] {
                return std::all_of(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.done; });
            });
        }
        ReapAttempts();
        std::lock_guard guard(attemptLock);
        for (auto& attempt : attempts) {
            platform::Services::GetLog().Warning("A connect attempt did not end in time; left to end on its own");
            attempt.thread.detach();
        }
    }

    // For threads that may outlive the component: posts only while its side still exists.
    static std::function<void(std::function<void()>)> PosterFor(std::weak_ptr<Shared> weak) {
        // Holds only a weak reference, so a stored poster does not keep the queue alive; once
        // Shared is gone, the action is dropped silently.
        return [weak = std::move(weak)](std::function<void()> action) {
            if (auto alive = weak.lock()) alive->Post(std::move(action));
        };
    }

    // The last owner of this object can be a session's receive thread. What it finds queued
    // owns no session (only attempts queue sessions, and not after the component's end), so it
    // may go here.
};

CadroComm::CadroComm() : shared(std::make_shared<Shared>()) {}

CadroComm::~CadroComm() {
    shared->CloseAttempts(AttemptCloseBound);
    // Actions that never ran go now, on the main thread, while `this` still exists for them.
    std::vector<std::function<void()>> unrun;
    shared->mainQueue.DequeueAll(unrun);
}

bool CadroComm::IsConnected() const { return session && session->GetTransport().IsConnected(); }

bool CadroComm::IsUdpReady() const { return session && session->GetTransport().IsUdpReady(); }

std::string CadroComm::CurrentGroup() const {
    // Without a session this is the lobby, whatever group is wanted; Group() returns the wanted
    // one.
    return session ? session->Group() : std::string(LibCommClient::Lobby);
}

bool CadroComm::CurrentGroupIs(std::string_view name) const {
    return session ? session->GroupIs(name) : name == LibCommClient::Lobby;
}

std::int32_t CadroComm::SelfId() const { return session ? session->SelfId() : -1; }

void CadroComm::Connect(std::string newHost, std::int32_t newPort) {
    // A call while active is ignored, even with another host; Disconnect has to come first. After
    // the retries gave up, active is false and Connect starts afresh.
    if (active) return;
    host = std::move(newHost);
    port = newPort;
    active = true;
    retryDelay = RetryMinSec;
    failures = 0;
    StartConnect();
}

void CadroComm::Disconnect() {
    if (!active) return;
    active = false;
    connecting = false;
    ++connectAttempt;  // a running attempt is stale from now on
    DropSession();
    // Raised also when no session was up yet, for instance during the first attempt.
    Disconnected.Raise();
    Log.Raise("Disconnected");
}

void CadroComm::SetUser(std::string id, std::string name, std::string domain) {
    userId = std::move(id);
    userName = std::move(name);
    userDomain = std::move(domain);
    if (session) session->UpdateUser(userId, userName, userDomain);
}

void CadroComm::JoinGroup(std::string groupId) {
    // Stored even while offline; ConnectDone joins it once a session exists.
    group = std::move(groupId);
    if (session) JoinCurrentGroup();
}

// Merges the changes into the copy sent with each join. With info {"a":1,"b":2}, the changes
// {"a":null,"c":3} leave {"b":2,"c":3}. Anything but an object is ignored.
void CadroComm::UpdateInfo(const nlohmann::json& changes) {
    if (!changes.is_object()) return;
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null()) {
            info.erase(key);
        } else {
            info[key] = value;
        }
    }
    if (session) session->UpdateInfo(changes);
}

void CadroComm::UpdateRiderStatus(const std::string& scenePos, const std::string& speed) {
    if (session) session->UpdateRiderStatus(scenePos, speed);
}

bool CadroComm::SendVoice(std::span<const std::uint8_t> frame) {
    if (!IsUdpReady()) return false;
    try {
        session->GetTransport().SendUdpData(frame);
        return true;
    } catch (const std::exception& e) {
        // A failing send (the server's UDP port gone, say) fails again every frame: each kind of
        // error is told once per connection, and the frame is dropped like any unsent voice.
        std::string error = e.what();
        if (std::find(sendErrors.begin(), sendErrors.end(), error) == sendErrors.end()) {
            Log.Raise("Voice not sent: " + error);
            sendErrors.push_back(std::move(error));
        }
        return false;
    }
}

void CadroComm::Broadcast(const std::string& text) {
    if (session) session->GetTransport().BroadcastTcpMessage(text);
}

void CadroComm::SetVoiceReceived(VoiceCallback callback) {
    // An empty callback is stored as null, which the receive thread skips. A datagram that already
    // loaded the previous callback still finishes with it, possibly after this returns.
    shared->voiceReceived.store(callback ? std::make_shared<const VoiceCallback>(std::move(callback)) : nullptr);
}

void CadroComm::StartConnect() {
    const int attempt = ++connectAttempt;
    connecting = true;
    Log.Raise("Connecting to " + host + ":" + std::to_string(port) + " ...");
    // A worker per attempt: a connect that hangs on an unreachable host must never hold up the
    // main thread; the component's end cancels it.
    shared->RunAttempt([shared = shared, self = this, host = host, port = port, attempt](int cancelFd) {
        RunAttempt(shared, self, host, port, attempt, cancelFd);
    });
}

void CadroComm::RunAttempt(const std::shared_ptr<Shared>& shared, CadroComm* self, const std::string& host,
                           std::int32_t port, int attempt, int cancelFd) {
    // The session's threads reach the queue only while the component's side still exists.
    const std::weak_ptr<Shared> weak = shared;
    const auto post = Shared::PosterFor(weak);
    SessionPtr session;
    bool ok = false;
    std::optional<std::string> error;
    try {
        session = std::make_shared<Session>(
            host, port,
            [weak](const Bytes& datagram) -> std::int32_t {
                if (auto alive = weak.lock()) {
                    if (auto callback = alive->voiceReceived.load()) (*callback)(datagram);
                }
                return 0;
            },
            [post, self](const Bytes& message) -> std::int32_t {
                std::string text(message.begin(), message.end());
                post([self, text = std::move(text)] { self->MessageReceived.Raise(text); });
                return 0;
            });
        // Each session event runs its handler on the main thread with copies of its arguments,
        // tagged with this attempt.
        const auto relay = [&post, self, attempt](auto& event, auto handler) {
            event.Subscribe([post, self, attempt, handler](const auto&... args) {
                post([self, attempt, handler, args...] { (self->*handler)(attempt, args...); });
            });
        };
        relay(session->MembersReset, &CadroComm::OnMembersReset);
        relay(session->MemberJoined, &CadroComm::OnMemberJoined);
        relay(session->MemberLeft, &CadroComm::OnMemberLeft);
        relay(session->MemberUpdated, &CadroComm::OnMemberUpdated);
        relay(session->RiderStatusReceived, &CadroComm::OnRiderStatus);
        relay(session->ErrorReceived, &CadroComm::OnError);
        ok = session->Connect(cancelFd) == 0;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (!shared->PostResult([self, session, attempt, ok, error] { self->ConnectDone(session, attempt, ok, error); })) {
        if (session) Close(session);
    }
}

void CadroComm::ConnectDone(SessionPtr connected, int attempt, bool ok, std::optional<std::string> error) {
    if (attempt != connectAttempt) {
        if (ok) Close(connected);
        return;
    }
    connecting = false;
    if (ok) {
        session = std::move(connected);
        sessionAttempt = attempt;
        sendErrors.clear();
        retryDelay = RetryMinSec;
        failures = 0;
        session->GetTransport().CreateUdpChannel();
        session->UpdateUser(userId, userName, userDomain);
        Log.Raise("Connected");
        Connected.Raise();
        JoinCurrentGroup();
        return;
    }
    std::string reason = "Connect failed";
    if (error) reason += " (" + *error + ")";
    if (++failures < MaxFailures) {
        ScheduleRetry(reason);
    } else {
        active = false;
        Log.Raise(reason + "; gave up after " + std::to_string(failures) + " tries");
    }
}

void CadroComm::ScheduleRetry(const std::string& reason) {
    // Only sets the time; Update starts the attempt once it is reached.
    retryAt = GetHost().Realtime() + retryDelay;
    Log.Raise(reason + ", retrying in " + std::to_string(std::lround(retryDelay)) + " s");
    retryDelay = std::min(retryDelay * 2, RetryMaxSec);
}

void CadroComm::Update() {
    std::vector<std::function<void()>> actions;
    // Takes the whole batch out first, so an action posted while these run waits for the next
    // frame.
    shared->mainQueue.DequeueAll(actions);
    for (auto& action : actions) {
        // Caught per action, so one throwing handler does not cost the rest of the batch.
        try {
            action();
        } catch (...) {
            platform::LogCurrentException("comm action");
        }
    }
    // Loss is found by polling, after the queued actions have run, so events already in the batch
    // are still delivered while the session is current.
    if (session && !session->GetTransport().IsConnected()) {
        DropSession();
        Disconnected.Raise();
        ScheduleRetry("Connection lost");
    }
    if (active && !session && !connecting && GetHost().Realtime() >= retryAt) StartConnect();
}

void CadroComm::OnDestroy() {
    Disconnect();
    // A worker can keep Shared alive beyond this component, so the callback is cleared explicitly.
    SetVoiceReceived(nullptr);
}

// Empties the member list with a single MembersChanged, without a MemberLeft for each member; an
// already empty list raises nothing.
void CadroComm::DropSession() {
    if (session) Close(session);
    session.reset();
    if (!members.empty()) {
        members.clear();
        MembersChanged.Raise();
    }
}

void CadroComm::Close(const SessionPtr& doomed) {
    // A failing close is only logged, so the caller still releases the session and goes on.
    try {
        doomed->Close();
    } catch (const std::exception& e) {
        platform::Services::GetLog().Warning(std::string("Session close: ") + e.what());
    }
}

void CadroComm::JoinCurrentGroup() {
    // The answer comes back through the queue later, so the request is remembered by value. If
    // group B is requested before the join of A fails, that failure is not logged.
    const std::string requested = group;
    const int attempt = sessionAttempt;
    session->JoinGroup(requested, info)
        .Then(
            Shared::PosterFor(shared),
            [this, attempt, requested](bool joined) {
                if (!joined && IsCurrent(attempt) && group == requested) {
                    Log.Raise("Joining group " + requested + " failed");
                }
            });
}

void CadroComm::OnMembersReset(int attempt, const MemberMap& snapshot) {
    // Events handled before ConnectDone sets the session, or after it was dropped, end here.
    if (!IsCurrent(attempt)) return;
    members = snapshot;
    MembersChanged.Raise();
}

void CadroComm::OnMemberJoined(int attempt, const MemberPtr& member) {
    if (!IsCurrent(attempt)) return;
    // Keyed by TpId, so a repeated join replaces the entry. The map changes before the events, so
    // handlers see the new list.
    members[member->TpId] = member;
    MemberJoined.Raise(*member);
    MembersChanged.Raise();
}

void CadroComm::OnMemberLeft(int attempt, const MemberPtr& member, const std::optional<std::string>& reason) {
    if (!IsCurrent(attempt)) return;
    // The member stays valid for the event below, as the queued action holds its own pointer to
    // it.
    members.erase(member->TpId);
    MemberLeft.Raise(*member, reason.value_or(""));
    MembersChanged.Raise();
}

void CadroComm::OnMemberUpdated(int attempt, const MemberPtr& member) {
    if (!IsCurrent(attempt)) return;
    // An update for a member not yet listed adds it.
    members[member->TpId] = member;
    MemberUpdated.Raise(*member);
    MembersChanged.Raise();
}

void CadroComm::OnRiderStatus(int attempt, const LibCommClient::RiderStatus& status) {
    if (IsCurrent(attempt)) RiderStatusReceived.Raise(status);
}

void CadroComm::OnError(int attempt, const std::string& request, const std::string& reason) {
    if (!IsCurrent(attempt)) return;
    Log.Raise("Server error for " + request + ": " + reason);
    ErrorReceived.Raise(request, reason);
}

}  // namespace cadro

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Log.h"

namespace platform {

// A multicast list of callbacks, raised synchronously in subscription order.
//
// Raise works on a snapshot of the list, so a handler may subscribe or unsubscribe (itself or
// others) while the event is being raised: a handler added during a raise is first called by the
// next raise, a handler removed during a raise is not called any more, not even by that raise.
// An exception escaping a handler is written to the platform log and the remaining handlers run.
//
// Subscribing, unsubscribing and raising may happen on any thread; the handlers run on the
// raising thread.
template <typename... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;
    using Token = std::uint64_t;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Returns the token that Unsubscribe takes; never 0.
    Token Subscribe(Handler handler) {
        std::lock_guard guard(lock);
        auto next = std::make_shared<List>(*handlers);
        auto slot = std::make_shared<Slot>();
        slot->token = ++lastToken;
        slot->handler = std::move(handler);
        next->push_back(std::move(slot));
        handlers = std::move(next);
        return lastToken;
    }

    // Unknown or already removed tokens are ignored.
    void Unsubscribe(Token token) {
        std::lock_guard guard(lock);
        auto next = std::make_shared<List>();
        next->reserve(handlers->size());
        for (const auto& slot : *handlers) {
            if (slot->token == token) {
                slot->removed = true;
            } else {
                next->push_back(slot);
            }
        }
        handlers = std::move(next);
    }

    void UnsubscribeAll() {
        std::lock_guard guard(lock);
        for (const auto& slot : *handlers) slot->removed = true;
        handlers = std::make_shared<List>();
    }

    bool Empty() const {
        std::lock_guard guard(lock);
        return handlers->empty();
    }

    void Raise(Args... args) const {
        std::shared_ptr<const List> snapshot;
        {
            std::lock_guard guard(lock);
            snapshot = handlers;
        }
        for (const auto& slot : *snapshot) {
            if (slot->removed) continue;
            try {
                slot->handler(args...);
            } catch (...) {
                LogCurrentException("event handler");
            }
        }
    }

private:
    struct Slot {
        Token token = 0;
        Handler handler;
        // Written under `lock`, read by Raise without it: a handler removed on another thread
        // while a raise runs may still see one last call, exactly as without the flag.
        std::atomic<bool> removed = false;
    };
    using List = std::vector<std::shared_ptr<Slot>>;

    mutable std::mutex lock;  // guards `handlers` and `lastToken`
    std::shared_ptr<const List> handlers = std::make_shared<List>();
    Token lastToken = 0;
};

}  // namespace platform

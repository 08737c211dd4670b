#pragma once

#include "CommClient/Console.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace LibCommClient {

// A multicast list of callbacks, raised synchronously in subscription order. Subscribers come and
// go on any thread while another raises: a raise calls a snapshot, outside the lock.
template <typename... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;
    using Id = int;

    Id Subscribe(Handler handler) {
        std::lock_guard lock(subscribers_lock);
        const Id id = next_id++;
        subscribers.push_back({id, std::make_shared<const Handler>(std::move(handler))});
        return id;
    }

    void Unsubscribe(Id id) {
        std::lock_guard lock(subscribers_lock);
        std::erase_if(subscribers, [id](const Entry& e) { return e.id == id; });
    }

    bool HasSubscribers() const {
        std::lock_guard lock(subscribers_lock);
        return !subscribers.empty();
    }

    // A subscriber that throws is reported and skipped; the others still hear the event.
    void Raise(const Args&... args) const {
        std::vector<Entry> snapshot;
        {
            std::lock_guard lock(subscribers_lock);
            snapshot = subscribers;
        }
        for (const Entry& entry : snapshot) {
            try {
                (*entry.handler)(args...);
            } catch (const std::exception& e) {
                Console::WriteLine(std::string("An event subscriber failed: ") + e.what());
            } catch (...) {
                Console::WriteLine("An event subscriber failed");
            }
        }
    }

private:
    struct Entry {
        Id id;
        std::shared_ptr<const Handler> handler;
    };
    // Any thread subscribes or raises; subscribers and next_id only under subscribers_lock.
    mutable std::mutex subscribers_lock;
    std::vector<Entry> subscribers;
    Id next_id = 1;
};

}  // namespace LibCommClient

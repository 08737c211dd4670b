/*
 * Holds delayed calls in two maps: `queue`, sorted by due time and then id, and `dueOf`, from
 * which Cancel rebuilds a call's key.
 */
#include "platform/DelayedCalls.h"

#include <vector>

#include "platform/Log.h"

namespace platform {

CallId DelayedCalls::Add(double due, std::function<void()> call, const void* owner) {
    const CallId id = ++lastId;
    queue.emplace(Key{due, id}, Call{std::move(call), owner});
    dueOf.emplace(id, due);
    return id;
}

bool DelayedCalls::Cancel(CallId id) {
    auto it = dueOf.find(id);
    if (it == dueOf.end()) return false;
    queue.erase(Key{it->second, id});
    dueOf.erase(it);
    return true;
}

void DelayedCalls::CancelAll(const void* owner) {
    // Ids are gathered first because Cancel erases from the `queue` this loop walks.
    std::vector<CallId> ids;
    for (const auto& [key, call] : queue) {
        if (call.owner == owner) ids.push_back(key.second);
    }
    for (CallId id : ids) Cancel(id);
}

void DelayedCalls::RunDue(double now) {
    // Ids only grow, so anything above this one was added by a call run below.
    const CallId newest = lastId;
    // One at a time from the front: a call may cancel or add others.
    while (!queue.empty()) {
        auto it = queue.begin();
        const auto [due, id] = it->first;
        if (due > now || id > newest) break;
        // Taken out of both maps before it runs, so the call may cancel its own id or add others.
        auto run = std::move(it->second.run);
        queue.erase(it);
        dueOf.erase(id);
        try {
            run();
        } catch (...) {
            LogCurrentException("delayed call");
        }
    }
}

}  // namespace platform

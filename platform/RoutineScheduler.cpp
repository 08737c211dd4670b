/*
 * Resumes suspended coroutines once their wait is over. Start puts a routine in the entries table
 * and runs it to its first wait, where co_await reaches the scheduler through the frame's context;
 * Register then notes where to resume and issues a Ticket for one of three waiting lists. RunDue
 * takes those lists, skips tickets that no longer match their entry and hands due ones to Resume,
 * which calls Finish to remove routines that are done or stopped. Stop leaves tickets in the
 * lists, so they must pass IsCurrent before their entry is used.
 */
#include "platform/RoutineScheduler.h"

#include <algorithm>
#include <cassert>

#include "platform/Log.h"

namespace platform {

void NextFrame::await_suspend(Routine::Handle h) const {
    auto* context = h.promise().context;
    // `h` may be the frame of an awaited routine. It shares its parent's context, so the wait is
    // filed under the outer routine's id but resumes the inner frame.
    context->scheduler->WaitFrame(context, h);
}

void WaitRealtime::await_suspend(Routine::Handle h) const {
    auto* context = h.promise().context;
    context->scheduler->WaitTime(context, h, seconds);
}

void UntilDone::await_suspend(Routine::Handle h) const {
    auto* context = h.promise().context;
    context->scheduler->WaitPending(context, h, pending);
}

RoutineScheduler::RoutineScheduler(const Clock& clock) : clock(clock) {}

RoutineScheduler::~RoutineScheduler() {
    // A frame's destructors may reach back here (Stop, IsRunning); let them see an empty table.
    auto doomed = std::move(entries);
    // A moved-from map need not be empty, hence the explicit clear before any frame is destroyed.
    entries.clear();
    doomed.clear();
}

RoutineId RoutineScheduler::Start(Routine routine, const void* owner) {
    // Ids start at 1, so 0 can stand for a routine that had nothing to run.
    if (routine.Done()) return 0;
    const RoutineId id = ++lastId;
    auto entry = std::make_unique<Entry>();
    entry->context = RoutineContext{this, id};
    entry->owner = owner;
    entry->root = std::move(routine);
    // The Entry is on the heap, so this address holds while its unique_ptr moves into the table
    // and out again.
    entry->root.handle.promise().context = &entry->context;
    entry->resumeAt = entry->root.handle;
    entries.emplace(id, std::move(entry));
    // The entry must be in the table by now, because a wait reached during this run looks it up by
    // id. The routine may already have ended when the id is returned.
    Resume(id);
    return id;
}

void RoutineScheduler::Stop(RoutineId id) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    if (std::find(resuming.begin(), resuming.end(), id) != resuming.end()) {
        it->second->stopRequested = true;  // its frame is on the stack; end it once it suspends
        return;
    }
    auto doomed = std::move(it->second);
    entries.erase(it);
    // `doomed` destroys the coroutine frame here, after the table no longer lists it.
}

void RoutineScheduler::StopAll(const void* owner) {
    // Stop erases from `entries`, which would break a loop over it, so the ids are gathered first.
    // One that vanishes meanwhile is ignored by Stop.
    std::vector<RoutineId> ids;
    for (const auto& [id, entry] : entries) {
        if (entry->owner == owner) ids.push_back(id);
    }
    for (RoutineId id : ids) Stop(id);
}

bool RoutineScheduler::IsRunning(RoutineId id) const {
    auto it = entries.find(id);
    return it != entries.end() && !it->second->stopRequested;
}

RoutineScheduler::Ticket RoutineScheduler::Register(const RoutineContext* context,
                                                    std::coroutine_handle<> at, Wait wait) {
    Entry& entry = *entries.at(context->id);
    entry.resumeAt = at;
    entry.wait = wait;
    // A new number makes the entry's earlier tickets stale: once waitSeq goes from 3 to 4, a
    // ticket holding 3 fails IsCurrent.
    return Ticket{context->id, ++entry.waitSeq};
}

void RoutineScheduler::WaitFrame(const RoutineContext* context, std::coroutine_handle<> at) {
    frameWaiters.push_back(Register(context, at, Wait::Frame));
}

void RoutineScheduler::WaitTime(const RoutineContext* context, std::coroutine_handle<> at,
                                double seconds) {
    const double wakeAt = clock.Now() + std::max(0.0, seconds);
    timeWaiters.emplace(wakeAt, Register(context, at, Wait::Time));
}

void RoutineScheduler::WaitPending(const RoutineContext* context, std::coroutine_handle<> at,
                                   const Pending& pending) {
    Ticket ticket = Register(context, at, Wait::Pending);
    // Only the address is kept, so the Pending must outlive the wait.
    entries.at(context->id)->pending = &pending;
    pendingWaiters.push_back(ticket);
}

bool RoutineScheduler::IsCurrent(const Ticket& ticket) const {
    auto it = entries.find(ticket.id);
    return it != entries.end() && it->second->waitSeq == ticket.waitSeq &&
           it->second->wait != Wait::None && !it->second->stopRequested;
}

void RoutineScheduler::RunDue() {
    // Take each batch before resuming anything, so a routine that waits again (even for zero
    // seconds) is served at the next frame, not in a loop within this one.
    frameBatch.clear();
    frameBatch.swap(frameWaiters);

    timeBatch.clear();
    const double now = clock.Now();
    // Includes waits due exactly now: at 5.0, those for 4.2 and 5.0 are taken, in that order, and
    // 5.1 stays.
    auto end = timeWaiters.upper_bound(now);
    for (auto it = timeWaiters.begin(); it != end; ++it) timeBatch.push_back(it->second);
    timeWaiters.erase(timeWaiters.begin(), end);

    pendingBatch.clear();
    pendingBatch.swap(pendingWaiters);

    for (const Ticket& ticket : frameBatch) {
        if (IsCurrent(ticket)) Resume(ticket.id);
    }
    for (const Ticket& ticket : timeBatch) {
        if (IsCurrent(ticket)) Resume(ticket.id);
    }
    for (const Ticket& ticket : pendingBatch) {
        // A routine resumed earlier in this frame may have stopped this one, so the entry is
        // looked up only after this check.
        if (!IsCurrent(ticket)) continue;
        if (entries.at(ticket.id)->pending->IsDone()) {
            Resume(ticket.id);
        } else {
            // The same ticket goes back without Register, so its waitSeq still matches at the next
            // frame.
            pendingWaiters.push_back(ticket);
        }
    }
}

void RoutineScheduler::Resume(RoutineId id) {
    Entry* entry = entries.at(id).get();
    entry->wait = Wait::None;
    entry->pending = nullptr;
    // Works as a stack, since a running routine can start another. Stop searches it to avoid
    // destroying a frame that is still executing.
    resuming.push_back(id);
    entry->resumeAt.resume();  // exceptions are caught by the promise, never thrown here
    resuming.pop_back();
    Finish(id);
}

void RoutineScheduler::Finish(RoutineId id) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    Entry& entry = *it->second;
    if (!entry.stopRequested && !entry.root.Done()) return;
    // Taken out of the table first, so destructors in the frame that call back find no entry. The
    // frame itself goes when `finished` leaves scope, after its error has been read.
    auto finished = std::move(it->second);
    entries.erase(it);
    if (auto error = finished->root.handle.promise().error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            LogCurrentException("routine");
        }
    }
}

}  // namespace platform

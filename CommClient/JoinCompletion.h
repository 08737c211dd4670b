#pragma once

#include "CommClient/JoinTask.h"

namespace LibCommClient {

// The completing side of a JoinTask: one-shot, first Complete wins.
class JoinCompletion {
public:
    JoinCompletion();

    JoinTask Task() const { return task; }

    // Any thread. Hands the continuations to their executors, never runs them here. Returns false
    // when the task had already completed.
    bool Complete(bool ok) const;

    bool SameAs(const JoinCompletion& other) const;

private:
    JoinTask task;
};

}  // namespace LibCommClient

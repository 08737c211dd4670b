#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/DelayedCalls.h"
#include "platform/Event.h"
#include "platform/RoutineScheduler.h"
#include "platform/SceneObject.h"

namespace platform {

// The scene host: objects with components, the per-frame tick, frame routines, delayed calls,
// pause and resume. Single-threaded: every member is for the main thread (the thread that made
// the host); debug builds check it.
class Host {
public:
    explicit Host(const Clock& clock);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The app clock, in seconds since start.
    double Realtime() const { return clock.Now(); }
    std::uint64_t FrameCount() const { return frameCount; }

    SceneObject& CreateObject(std::string name);
    // Destroys the object and its components at the end of the current frame.
    void Destroy(SceneObject& object);
    // A scene change: every object not marked to survive it is destroyed at the end of the frame.
    void LoadScene();
    SceneObject* Find(std::string_view name) const;
    template <typename T>
    T* FindComponent() const {
        for (const auto& object : objects) {
            if (object->doomed) continue;
            if (auto* found = object->GetComponent<T>()) return found;
        }
        return nullptr;
    }

    // One frame. The order of its phases is fixed (see Host.cpp).
    void Frame();

    // The app went to the background (true) or came back (false); tells every component.
    void SetPaused(bool paused);
    bool Paused() const { return paused; }

    RoutineId StartRoutine(Routine routine, const void* owner = nullptr);
    void StopRoutine(RoutineId id);
    void StopRoutines(const void* owner);
    bool IsRoutineRunning(RoutineId id) const;
    std::size_t RoutineCount() const { return routines.Count(); }

    CallId Invoke(double delaySeconds, std::function<void()> call, const void* owner = nullptr);
    void CancelInvoke(CallId id);

    // Platform services subscribe here to deliver their results (finished web requests, video
    // events, plug-in work) on the main thread, first thing in each frame.
    Event<> Polling;

    bool IsMainThread() const { return std::this_thread::get_id() == mainThread; }

private:
    friend class SceneObject;
    void Collect(std::vector<Component*>& into) const;
    void StartNewComponents();
    void DestroyDoomed();
    void DestroyObject(std::unique_ptr<SceneObject> object);

    const Clock& clock;
    const std::thread::id mainThread = std::this_thread::get_id();
    std::vector<std::unique_ptr<SceneObject>> objects;
    RoutineScheduler routines;
    DelayedCalls calls;
    std::vector<Component*> frameComponents;  // reused each frame: the snapshot of the frame
    std::uint64_t frameCount = 0;
    bool paused = false;
    bool destroyPending = false;
};

}  // namespace platform

// Debug builds stop when a host entry point runs off the main thread.
#ifdef NDEBUG
#define CADRO_ASSERT_MAIN_THREAD(host) ((void)0)
#else
#include <cassert>
#define CADRO_ASSERT_MAIN_THREAD(host) assert((host).IsMainThread() && "main thread only")
#endif

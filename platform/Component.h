#pragma once

#include <functional>
#include <string>

#include "platform/DelayedCalls.h"
#include "platform/Routine.h"

namespace platform {

class Host;
class SceneObject;

// A behaviour on a scene object. Its lifecycle, all on the main thread:
//   Awake      when it is added to its object (the object and host are reachable from here on);
//   Start      once, before its first Update;
//   Update     once per frame;
//   OnPause    when the app goes to the background (true) and comes back (false);
//   OnDestroy  when it or its object is destroyed, at the end of a frame or with the host;
//              its routines and delayed calls are stopped right after.
// Exceptions escaping Start, Update and OnPause are written to the platform log; the frame goes on.
class Component {
public:
    virtual ~Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    SceneObject& Object() const;
    Host& GetHost() const;

    template <typename T>
    T* GetComponent() const;

    // Starts a frame routine owned by this component (see Routine).
    RoutineId StartRoutine(Routine routine);
    void StopRoutine(RoutineId id);
    void StopAllRoutines();
    bool IsRoutineRunning(RoutineId id) const;

    // Runs `call` on the main thread after `delaySeconds` on the app clock, at a frame.
    CallId Invoke(double delaySeconds, std::function<void()> call);
    void CancelInvoke(CallId id);

    // The type's readable name, for log lines.
    std::string TypeName() const;

protected:
    Component() = default;

    virtual void Awake() {}
    virtual void Start() {}
    virtual void Update() {}
    virtual void OnPause(bool /*paused*/) {}
    virtual void OnDestroy() {}

private:
    friend class SceneObject;
    friend class Host;

    SceneObject* object = nullptr;
    bool started = false;
    bool destroying = false;
};

}  // namespace platform

#include "platform/SceneObject.h"

template <typename T>
T* platform::Component::GetComponent() const {
    return Object().GetComponent<T>();
}

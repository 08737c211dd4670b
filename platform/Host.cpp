/*
 * Drives the objects and their components through one frame at a time. Component's methods forward
 * to the host with the component itself as owner, which is how its routines and delayed calls are
 * found again when it goes. Destroying is two-step: Destroy and LoadScene only mark objects as
 * doomed, and the end of Frame removes them, so raw component pointers gathered during the frame
 * stay valid until then.
 */
#include "platform/Host.h"

#include <algorithm>
#include <cxxabi.h>
#include <typeinfo>

#include "platform/Log.h"

namespace platform {

namespace {
// Runs one lifecycle step and logs what it throws, so one failing component cannot stop the
// others.
template <typename F>
void Guarded(const Component& component, const char* step, F&& f) {
    try {
        f();
    } catch (...) {
        LogCurrentException(std::string(step) + " of " + component.TypeName());
    }
}
}  // namespace

// --- Component ---

SceneObject& Component::Object() const { return *object; }

Host& Component::GetHost() const { return object->GetHost(); }

RoutineId Component::StartRoutine(Routine routine) {
    return GetHost().StartRoutine(std::move(routine), this);
}

void Component::StopRoutine(RoutineId id) { GetHost().StopRoutine(id); }

void Component::StopAllRoutines() { GetHost().StopRoutines(this); }

bool Component::IsRoutineRunning(RoutineId id) const { return GetHost().IsRoutineRunning(id); }

CallId Component::Invoke(double delaySeconds, std::function<void()> call) {
    return GetHost().Invoke(delaySeconds, std::move(call), this);
}

void Component::CancelInvoke(CallId id) { GetHost().CancelInvoke(id); }

// __cxa_demangle allocates with malloc, hence std::free as the deleter; if it fails, the mangled
// name is returned.
std::string Component::TypeName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

// --- SceneObject ---

SceneObject::~SceneObject() = default;

// The back pointer is set before Awake because Object() and GetHost() go through it. Awake is not
// guarded here: what it throws reaches the caller, with the component already attached.
void SceneObject::Attach(std::unique_ptr<Component> component) {
    CADRO_ASSERT_MAIN_THREAD(host);
    Component& added = *component;
    added.object = this;
    components.push_back(std::move(component));
    added.Awake();
}

bool SceneObject::IsDoomed(const Component& component) {
    return component.destroying || component.object->doomed;
}

// --- Host ---

Host::Host(const Clock& clock) : clock(clock), routines(clock) {}

Host::~Host() {
    // Last made, first destroyed: later components may rely on earlier ones until they go.
    while (!objects.empty()) {
        auto object = std::move(objects.back());
        objects.pop_back();
        DestroyObject(std::move(object));
    }
}

SceneObject& Host::CreateObject(std::string name) {
    CADRO_ASSERT_MAIN_THREAD(*this);
    objects.push_back(std::make_unique<SceneObject>(*this, std::move(name)));
    return *objects.back();
}

void Host::Destroy(SceneObject& object) {
    CADRO_ASSERT_MAIN_THREAD(*this);
    object.doomed = true;
    destroyPending = true;
}

void Host::LoadScene() {
    CADRO_ASSERT_MAIN_THREAD(*this);
    for (const auto& object : objects) {
        if (!object->survivesSceneChange) Destroy(*object);
    }
}

// Doomed objects are passed over, so a name can be reused in the same frame its old holder was
// destroyed.
SceneObject* Host::Find(std::string_view name) const {
    for (const auto& object : objects) {
        if (!object->doomed && object->Name() == name) return object.get();
    }
    return nullptr;
}

void Host::Collect(std::vector<Component*>& into) const {
    into.clear();
    for (const auto& object : objects) {
        if (object->doomed) continue;
        for (const auto& component : object->components) {
            if (!component->destroying) into.push_back(component.get());
        }
    }
}

// Repeats until a pass starts nothing. That last pass also leaves in `frameComponents` the list
// Frame uses for its updates.
void Host::StartNewComponents() {
    // A Start may add components; those start in this same pass, before any Update.
    for (bool again = true; again;) {
        again = false;
        Collect(frameComponents);
        for (Component* component : frameComponents) {
            if (component->started || SceneObject::IsDoomed(*component)) continue;
            // Set before the call, so a Start that throws is not repeated and the component still
            // gets its updates.
            component->started = true;
            again = true;
            Guarded(*component, "Start", [&] { component->Start(); });
        }
    }
}

void Host::Frame() {
    CADRO_ASSERT_MAIN_THREAD(*this);
    ++frameCount;
    // Read once, so delayed calls are measured against the start of the frame: with 10.0 here, a
    // zero-delay call added at 10.004 waits for the next frame.
    const double now = clock.Now();

    // 1. Platform services hand over what finished on other threads.
    Polling.Raise();

    // 2. Components added since the last frame start, before their first Update.
    StartNewComponents();

    // 3. Every component's per-frame step, over this frame's snapshot: a component added during
    //    an Update first runs next frame, one destroyed during it is skipped from then on.
    for (Component* component : frameComponents) {
        if (!component->started || SceneObject::IsDoomed(*component)) continue;
        Guarded(*component, "Update", [&] { component->Update(); });
    }

    // 4. Routines whose wait is over, then delayed calls that are due.
    routines.RunDue();
    calls.RunDue(now);

    // 5. Destroys last: anything above may still use what is being destroyed.
    if (destroyPending) DestroyDoomed();
}

void Host::SetPaused(bool value) {
    CADRO_ASSERT_MAIN_THREAD(*this);
    if (paused == value) return;
    paused = value;
    // A local list rather than `frameComponents`, which Frame may be walking when a component's
    // step leads here.
    std::vector<Component*> snapshot;
    Collect(snapshot);
    for (Component* component : snapshot) {
        if (SceneObject::IsDoomed(*component)) continue;
        Guarded(*component, "OnPause", [&] { component->OnPause(value); });
    }
}

void Host::DestroyDoomed() {
    // Cleared first, so a Destroy made from an OnDestroy sets it again and is handled at the end
    // of the next frame.
    destroyPending = false;
    std::vector<std::unique_ptr<SceneObject>> doomed;
    for (auto& object : objects) {
        if (object->doomed) doomed.push_back(std::move(object));
    }
    // Moved-out objects leave null slots; they must go before any OnDestroy runs, as Find and
    // Collect dereference every entry.
    std::erase(objects, nullptr);
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) DestroyObject(std::move(*it));
}

// Tears down in reverse order of attachment. Components are freed only after every OnDestroy has
// run, so one may still reach its siblings from there.
void Host::DestroyObject(std::unique_ptr<SceneObject> object) {
    object->doomed = true;
    auto& components = object->components;
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        Component& component = **it;
        component.destroying = true;
        Guarded(component, "OnDestroy", [&] { component.OnDestroy(); });
        // Stopped after OnDestroy so that routines and calls it started itself are caught too.
        routines.StopAll(&component);
        calls.CancelAll(&component);
    }
    while (!components.empty()) components.pop_back();
}

RoutineId Host::StartRoutine(Routine routine, const void* owner) {
    CADRO_ASSERT_MAIN_THREAD(*this);
    return routines.Start(std::move(routine), owner);
}

void Host::StopRoutine(RoutineId id) { routines.Stop(id); }

void Host::StopRoutines(const void* owner) { routines.StopAll(owner); }

bool Host::IsRoutineRunning(RoutineId id) const { return routines.IsRunning(id); }

CallId Host::Invoke(double delaySeconds, std::function<void()> call, const void* owner) {
    CADRO_ASSERT_MAIN_THREAD(*this);
    // Negative delays count as zero: -3 at time 12 is due at 12.
    return calls.Add(Realtime() + std::max(0.0, delaySeconds), std::move(call), owner);
}

void Host::CancelInvoke(CallId id) { calls.Cancel(id); }


}  // namespace platform

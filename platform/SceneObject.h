#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Component;
class Host;

// A named object in the scene, owning its components. Objects are made and destroyed by the host.
class SceneObject {
public:
    SceneObject(Host& host, std::string name) : host(host), name(std::move(name)) {}
    SceneObject(const SceneObject&) = delete;
    SceneObject& operator=(const SceneObject&) = delete;
    ~SceneObject();

    const std::string& Name() const { return name; }
    Host& GetHost() const { return host; }

    // Adds a component and runs its Awake at once.
    template <typename T, typename... Args>
    T& AddComponent(Args&&... args) {
        auto component = std::make_unique<T>(std::forward<Args>(args)...);
        T& added = *component;
        Attach(std::move(component));
        return added;
    }

    // The first component of type T (or derived from it) not being destroyed, or null.
    template <typename T>
    T* GetComponent() const {
        for (const auto& component : components) {
            if (auto* found = dynamic_cast<T*>(component.get()); found && !IsDoomed(*component)) {
                return found;
            }
        }
        return nullptr;
    }

    const std::vector<std::unique_ptr<Component>>& Components() const { return components; }

    // A scene change destroys every object not marked to survive it.
    void SetSurvivesSceneChange(bool survives) { survivesSceneChange = survives; }

private:
    friend class Host;
    void Attach(std::unique_ptr<Component> component);
    static bool IsDoomed(const Component& component);

    Host& host;
    std::string name;
    std::vector<std::unique_ptr<Component>> components;
    bool survivesSceneChange = false;
    bool doomed = false;  // destroyed at the end of this frame
};

}  // namespace platform

// The class library's base: objects with a class name, components that own components.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vcl {

class TObject {
public:
    virtual ~TObject() = default;
    // The class's own name; a window class of a windowed control is registered under it.
    virtual const char* ClassName() const { return "TObject"; }
};

using TNotifyEvent = std::function<void(TObject* sender)>;

// A component belongs to its owner, which frees it (the last inserted first).
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    const char* ClassName() const override { return "TComponent"; }

    TComponent* Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const; // nullptr out of range
    TComponent* FindComponent(const std::string& name) const;

    std::string Name;
    intptr_t Tag = 0;

private:
    TComponent* owner_;
    std::vector<TComponent*> components_;
};

} // namespace vcl

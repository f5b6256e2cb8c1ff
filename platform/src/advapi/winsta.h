// Window stations and desktops for the security family: the handle's object and its stored
// descriptor.
#pragma once

#include "core/handles.h"

#include <memory>
#include <string>
#include <vector>

namespace winlayer {

class UserObject : public KObject {
public:
    UserObject(DWORD session, bool desktop, ACCESS_MASK granted)
        : session_(session), desktop_(desktop), granted_(granted) {}
    ObjKind kind() const override { return ObjKind::Other; }
    DWORD session() const { return session_; }
    bool desktop() const { return desktop_; }
    ACCESS_MASK granted() const { return granted_; }

private:
    DWORD session_;
    bool desktop_;
    ACCESS_MASK granted_;
};

// The window station or desktop behind a handle; null (last error untouched) for others.
std::shared_ptr<UserObject> user_object_from_handle(HANDLE h);
// The object's self-relative descriptor (the session's default until one is stored).
std::vector<uint8_t> user_object_security(const UserObject& object);
// Replaces it for every process of the root (atomically); false with last error 5 on failure.
bool store_user_object_security(const UserObject& object, const std::vector<uint8_t>& sd);

} // namespace winlayer

// Body of the analysis stand-ins that find nothing: live handles, their settings and last
// error, and a record of every call for the test control.
#pragma once

#include "family.h"
#include "vfile.h"

#include <cstring>
#include <list>
#include <map>

namespace vrx {

class Recorder {
public:
    standin::Controls controls;

    void* create(const char* name, const std::string& text) {
        if (auto r = gate<void*>(controls, name, nullptr))
            return *r;
        controls.record(name, text);
        try {
            return handles_.add(std::make_unique<State>());
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    int destroy(const char* name, void* handle) {
        controls.enter(name);
        return handles_.remove(handle) ? 0 : 3;
    }
    // Reads the whole virtual file handed over; 5 when it cannot be read.
    int update(const char* name, void* handle, void* file, int type) {
        if (auto r = gate<int>(controls, name, 1))
            return *r;
        auto s = handles_.find(handle);
        if (!s)
            return 3;
        VirtualFile* f = as_virtual_file(file);
        std::string bytes;
        if (!f)
            return fail(*s, 3);
        if (!read_all(*f, bytes))
            return fail(*s, 5);
        controls.record(name, std::to_string(type) + " " + std::to_string(bytes.size()));
        return 0;
    }
    int set_int(const char* name, void* handle, int item, int value) {
        if (auto r = gate<int>(controls, name, 1))
            return *r;
        auto s = handles_.find(handle);
        if (!s)
            return 3;
        controls.record(name, std::to_string(item) + " " + std::to_string(value));
        std::lock_guard<std::mutex> lock(s->mu);
        s->ints[item] = value;
        return 0;
    }
    int get_int(const char* name, void* handle, int item, int* value) {
        if (auto r = gate<int>(controls, name, 1))
            return *r;
        auto s = handles_.find(handle);
        if (!s)
            return 3;
        if (!value)
            return fail(*s, 3);
        std::lock_guard<std::mutex> lock(s->mu);
        auto it = s->ints.find(item);
        *value = it == s->ints.end() ? 0 : it->second;
        return 0;
    }
    int set_text(const char* name, void* handle, int item, const char* text, int length) {
        if (auto r = gate<int>(controls, name, 1))
            return *r;
        auto s = handles_.find(handle);
        if (!s)
            return 3;
        if (!text)
            return fail(*s, 3);
        // A length counts the bytes handed over (a terminator, when counted, is dropped).
        std::string t =
            length > 0 ? std::string(text, strnlen(text, size_t(length))) : std::string(text);
        controls.record(name, std::to_string(item) + " " + t);
        std::lock_guard<std::mutex> lock(s->mu);
        s->texts[item] = t;
        return 0;
    }
    int last_error(const char* name, void* handle) {
        controls.enter(name);
        auto s = handles_.find(handle);
        if (!s)
            return 3;
        std::lock_guard<std::mutex> lock(s->mu);
        return s->last_error;
    }
    // Records a call and answers `result`; a non-zero `error` becomes the last error.
    int call(const char* name, void* handle, const std::string& text, int result, int error = 0) {
        if (auto r = gate<int>(controls, name, 1))
            return *r;
        auto s = handles_.find(handle);
        if (!s)
            return 3;
        controls.record(name, text);
        if (error)
            fail(*s, error);
        return result;
    }
    // Sets the handle's last error; answers 1 (a failed call), 3 for an unknown handle.
    int set_error(void* handle, int error) {
        auto s = handles_.find(handle);
        if (!s)
            return 3;
        fail(*s, error);
        return 1;
    }
    // Records a call and answers a new object of the handle (kept until the handle goes).
    void* token(const char* name, void* handle, const std::string& text) {
        if (auto r = gate<void*>(controls, name, nullptr))
            return *r;
        auto s = handles_.find(handle);
        if (!s)
            return nullptr;
        controls.record(name, text);
        std::lock_guard<std::mutex> lock(s->mu);
        s->tokens.emplace_back(0);
        return &s->tokens.back();
    }

private:
    struct State {
        std::mutex mu;
        std::map<int, int> ints;
        std::map<int, std::string> texts;
        std::list<int> tokens;
        int last_error = 0;
    };
    int fail(State& s, int error) {
        std::lock_guard<std::mutex> lock(s.mu);
        s.last_error = error;
        return error;
    }
    Handles<State> handles_;
};

} // namespace vrx

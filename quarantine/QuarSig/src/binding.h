// The process-wide binding of PolicyParse.dll. Binding, unbinding and every use of the bound
// functions happen under one lock, so an unbind never pulls the library away from a running
// call, and the parser's one parsed object per process serves one operation at a time.
#pragma once

#include "parser_api.h"

#include "platform/win32.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace quarsig {

// Thrown by a use of the parser while it is not bound; the exports answer 41003.
struct NotBound : std::runtime_error {
    NotBound()
        : std::runtime_error("Either PolicyParse.dll has not been properly loaded or has not "
                             "been properly initialized") {}
};

class ParserBinding {
public:
    // Holds the lock for one operation; Api() throws NotBound while nothing is bound.
    class Use {
    public:
        explicit Use(ParserBinding& b) : binding_(b), guard_(b.lock_) {}
        const ParserApi& Api() const;

    private:
        ParserBinding& binding_;
        std::lock_guard<std::mutex> guard_;
    };

    // Loads PolicyParse.dll from "Dir" of the product key and resolves the eight functions:
    // 0, 41002, 41003 or 41004. A library missing a function stays loaded until Unbind.
    uint32_t Bind();
    void Unbind();

private:
    void UnbindLocked();

    std::mutex lock_;
    HMODULE module_ = nullptr;
    ParserApi api_;
    bool complete_ = false;
};

ParserBinding& Binding();

} // namespace quarsig

/*
 * Keeps the last error in one atomic, so threads can set and read it without a lock.
 */
#include "last_error.h"

#include <atomic>

namespace quarsig {

namespace {

std::atomic<uint32_t>& Value() {
    static std::atomic<uint32_t> value{0};
    return value;
}

} // namespace

void SetSigError(uint32_t code) {
    Value().store(code, std::memory_order_relaxed);
}

uint32_t SigError() {
    return Value().load(std::memory_order_relaxed);
}

} // namespace quarsig

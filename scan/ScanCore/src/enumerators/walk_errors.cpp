// Exception to code mappings of the walkers and of the run loop.
#include "enumerators/walk_errors.h"

#include "core/errors.h"
#include "malware/malware.h"

#include <new>

namespace scancore {

// Turns the exception being handled into a code by rethrowing it and letting the first matching
// handler choose, so a call with no exception in flight ends in std::terminate.
uint32_t WalkErrorCode(uint32_t other) {
    try {
        throw;
    } catch (const MalwareFactories::NotRegistered&) {
        return kMalwareNotRegistered;
    } catch (const std::bad_alloc&) {
        return kWalkOutOfMemory;
    } catch (const Win32Exception& e) {
        // The system's error number is kept in the low bits: access denied, 5, becomes 0x20000005.
        return code::kWin32Family | e.GetErrorCode();
    } catch (const AnalysisException& e) {
        return uint32_t(e.code);
    } catch (...) {
        return other;
    }
}

int32_t RunErrorCode() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return code::kOutOfMemory;
    } catch (const AnalysisException& e) {
        return e.code;
    } catch (const Win32Exception& e) {
        return code::kWin32Family | int32_t(e.GetErrorCode());
    } catch (int) {
        return code::kIntegerThrown;
    } catch (...) {
        return code::kUnexpected;
    }
}

} // namespace scancore

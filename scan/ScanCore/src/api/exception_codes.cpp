/*
 * Rethrows the exception being handled and lets the first matching handler pick the code, from the
 * caller's table or a fixed one.
 */
#include "api/exception_codes.h"

#include "core/errors.h"
#include "items/items.h"

#include <new>

namespace scancore::api {

int32_t CodeOfCurrentException(const ExceptionCodes& codes) noexcept {
    try {
        // Outside a catch block there is nothing to rethrow and the process would be terminated.
        throw;
    } catch (const EInitialize&) {
        return code::kInitializeRefused;
    } catch (const AnalysisException& e) {
        return codes.useCarried ? e.code : codes.other;
    } catch (const std::bad_alloc&) {
        return codes.outOfMemory;
    } catch (const Win32Exception&) {
        return codes.win32;
    } catch (const AnalizableFactories::NotRegistered&) {
        return code::kUnknown;
    } catch (const AnalizableFactories::InvalidParameter&) {
        return code::kInvalidValue;
    } catch (...) {
        return codes.other;
    }
}

} // namespace scancore::api

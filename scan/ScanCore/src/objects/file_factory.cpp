// The file factory: the variant of file object the content calls for.
#include "objects/engine_calls.h"
#include "objects/file_kinds.h"
#include "objects/options.h"
#include "session/session.h"

#include <new>

namespace scancore {

namespace {

constexpr int32_t kMailStoreFormat = 105;

} // namespace

// Null means that memory ran out, and the mail walks turn it back into bad_alloc. Other exceptions
// pass through to the caller.
AnalizablePtr CreateFileAnalizable(EA_WORD content, AnalysisSystem& session,
                                   AnalysisNotifier& notifier, CpuLimiterClient* runContext,
                                   uint32_t objectClass, uint32_t origin, int selector,
                                   const Text& nameHint) {
    try {
        int32_t format = 0, container = 0;
        ea::InfoInt(session, content, 0, format);
        ea::InfoInt(session, content, 4, container);
        // Tested before the mail-store format, so content of format 105 with a non-zero item 4
        // becomes a CompressedFile. When both reads are refused, the zeros lead to a PlainFile.
        if (container != 0 || format == kMultiPartFormat)
            return std::make_unique<CompressedFile>(content, session, notifier, runContext,
                                                    objectClass, origin, nameHint);
        if (format == kMailStoreFormat)
            return std::make_unique<MailStoreFile>(
                content, session, notifier, runContext, objectClass,
                session.OptionInt(objopt::kMailStores) != 0 ? 1 : 0);
        // The selector matters for plain files alone. The mail walks pass 1, which gives the kind
        // whose full path FileAnalizable strips of its long or native prefix.
        uint32_t kind = selector ? objkind::kFromMail : objkind::kPlainFile;
        return std::make_unique<PlainFile>(content, session, notifier, runContext, objectClass,
                                           kind, origin, 0, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace scancore

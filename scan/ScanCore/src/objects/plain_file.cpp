// The plain file: its alternate data streams are analysed before the file itself.
#include "notify/notifier.h"
#include "objects/engine_calls.h"
#include "objects/file_kinds.h"
#include "objects/options.h"
#include "session/session.h"

namespace scancore {

// Runs a file through the base analysis after walking its streams, each as an object of its own
// that inherits the file's object class, origin and reopen mode. A stop reported by a stream ends
// the walk and decides the final answer.
PlainFile::PlainFile(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                     CpuLimiterClient* runContext, uint32_t objectClass, uint32_t kind,
                     uint32_t origin, uint32_t flag1, uint32_t flag2)
    : FileAnalizable(content, session, notifier, runContext, objectClass, kind, origin, flag1,
                     flag2) {}

int PlainFile::Analyse() {
    bool stopped = false;
    if (session_.OptionInt(objopt::kStreams)) {
        try {
            Finder streams(session_, Search::Streams);
            int fromMail = info_.kind == objkind::kFromMail ? 1 : 0;
            EA_WORD stream = streams.First(content_);
            while (streams.Going(stream) && !stopped) {
                AnalizablePtr object =
                    CreateFileAnalizable(stream, session_, notifier_, runContext_,
                                         info_.objectClass, info_.origin, fromMail);
                if (object) {
                    object->SetReopenMode(reopenMode_);
                    stopped = object->Analyse() == objopt::kStopped;
                    // The second pass runs on the first object's writable handle, so that object
                    // must outlive it. The second object's own reopening is not followed, which
                    // limits a stream to two passes.
                    if (!stopped && object->WritableReopening()) {
                        AnalizablePtr writable = CreateFileAnalizable(
                            object->WritableHandle(), session_, notifier_, runContext_,
                            info_.objectClass, info_.origin, fromMail);
                        if (writable) {
                            writable->SetReopenMode(2);
                            stopped = writable->Analyse() == objopt::kStopped;
                        }
                    }
                }
                // After a stop no further stream is fetched; the loop condition then ends the
                // walk.
                if (!stopped)
                    stream = streams.Next();
            }
        } catch (...) {
            // A failure in the walk costs only the remaining streams: it is stored and the file
            // itself is still analysed.
            StoreException();
        }
    }
    int result = Analizable::Analyse();
    if (stopped) {
        SetError(objopt::kStopped);
        return objopt::kStopped;
    }
    return result;
}

} // namespace scancore

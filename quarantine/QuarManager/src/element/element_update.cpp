// Update transactions, the summary record and the analysis reports of an element.
#include "codes.h"
#include "element.h"
#include "quarantine/test_pause.h"
#include "text.h"

#include <cstring>

namespace qelement {

// Replaces a stored element's container by way of a separate working copy, and serves summaries,
// reports and analysis answers from the container and the inventory record. In an update,
// CopyElement brings the stored components into the working element; CommitUpdate, called on the
// stored element, then completes the working container, marks it, renames it over the stored one
// and rebuilds the inventory record. The marker file is named after the working copy and holds the
// stored element's identifier. The element methods return zero or an error code and turn
// exceptions into kUnexpected.
std::string UpdateMarkerPath(const std::string& folder, const std::string& working) {
    return folder + working + ".upd";
}

// Returns zero only when the whole identifier has been written and flushed to disk, because
// CommitUpdate relies on the marker being there before the working container is closed. On failure
// the partial file is deleted, so no marker with a cut-off identifier stays behind.
int WriteUpdateMarker(const std::string& folder, const std::string& working,
                      const std::string& stored) {
    std::string path = UpdateMarkerPath(folder, working);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    DWORD n = 0;
    bool ok = WriteFile(h, stored.data(), static_cast<DWORD>(stored.size()), &n, nullptr) &&
              n == stored.size() && FlushFileBuffers(h);
    // The error is taken before CloseHandle and DeleteFileA, which could change it.
    DWORD e = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok)
        DeleteFileA(path.c_str());
    // A short write need not set an error code, so a zero here becomes ERROR_WRITE_FAULT and the
    // failure is not reported as success.
    return ok ? 0 : static_cast<int>(e ? e : ERROR_WRITE_FAULT);
}

// An empty result covers a missing marker, a failed read and an empty file alike; callers cannot
// tell them apart. At most 63 bytes are read, so a longer text would come back cut.
std::string ReadUpdateMarker(const std::string& folder, const std::string& working) {
    HANDLE h = CreateFileA(UpdateMarkerPath(folder, working).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    char text[64] = {};
    DWORD n = 0;
    bool ok = ReadFile(h, text, sizeof(text) - 1, &n, nullptr);
    CloseHandle(h);
    return ok ? std::string(text, n) : std::string();
}

// Runs on the working element and copies the components of the stored one into it, in the order
// files, directories, registry keys, registry values. The first error ends the copying. The stored
// container is closed without being written back, while this element's container stays open for
// CommitUpdate to use.
int QuarantineElement::CopyElement(QuarantineElement* stored) {
    try {
        MutexHold lock(Lock());
        if (lock.result != 0)
            return lock.result;
        if (!IsUsable())
            return kNotFound;
        if (!stored)
            return kInvalidParameter;
        int r = stored->OpenContainer();
        if (r != 0) {
            // An open that reports an error can still leave a container behind, so it is closed
            // here.
            if (stored->container_)
                stored->CloseContainer(false);
            return r;
        }
        r = OpenContainer();
        if (r != 0 && r != kNoTrigger) {
            stored->CloseContainer(false);
            return r;
        }
        ElementContainer& s = *stored->container_;
        InventoryRecord sinv{};
        // Of an element with mail source bits only the trigger components are copied. For example,
        // source 8 gives source_bits 1 in SourceBits, so each other file component is skipped
        // below.
        bool mail = stored->ReadInventory(&sinv) == 0 && sinv.source_bits == 1;
        // The size comparison makes sure that this element's inventory record has been filled
        // before its location kind is believed.
        bool mailFolder =
            inventory_.size == sizeof(InventoryRecord) && inventory_.details.location_kind == 1;
        // Adds and commits one component. The handle is closed whether or not the commit worked,
        // and a null handle without an error code becomes kUnexpected, so it cannot pass for
        // success.
        auto add = [&](QELEMENT_COMPONENT_INFO& info) -> int {
            ComponentHandle* h = AddComponent(&info);
            if (!h) {
                DWORD e = GetLastError();
                return e ? static_cast<int>(e) : kUnexpected;
            }
            int c = CommitComponent(h);
            CloseComponent(h);
            return c;
        };
        for (uint32_t i = 0; r == 0 && i < s.ComponentCount(); ++i) {
            ElementComponent* c = s.Component(i);
            if (!c)
                return kNotFound;
            if (mail && !c->IsTrigger())
                continue;
            ComponentLocation loc;
            if (mailFolder) {
                // The path comes from this element's own record instead of the stored component.
                // The security text then stays empty and is passed as null.
                loc.path = FieldText(inventory_.details.mail_folder,
                                     sizeof(inventory_.details.mail_folder)) +
                           "\\" + FieldText(inventory_.file_name, sizeof(inventory_.file_name));
            } else if ((r = c->GetLocation(loc)) != 0) {
                break;
            }
            ComponentDetection d;
            if ((r = c->GetDetection(d)) != 0)
                break;
            QELEMENT_COMPONENT_INFO info{};
            info.type = QELEMENT_COMPONENT_FILE;
            void* content = c->OpenContent();
            if (!content) {
                r = static_cast<int>(GetLastError());
                break;
            }
            // The open content travels as an integer handle and must stay open until add has
            // returned; CloseContent follows directly after it. The same holds for the text
            // pointers set below, which point into loc and d and end with this loop pass.
            info.filedata.vfile = reinterpret_cast<intptr_t>(content);
            info.filedata.path = loc.path.c_str();
            info.filedata.security = loc.security.empty() ? nullptr : loc.security.c_str();
            info.filedata.relation = c->GetRelation();
            info.filedata.engine_data.engine = d.engine;
            info.filedata.engine_data.engine_version = d.version.c_str();
            info.filedata.engine_data.heuristic_data.zephyn_version = d.heuristic_version.c_str();
            info.filedata.engine_data.heuristic_data.mode = d.heuristic_mode;
            info.filedata.engine_data.heuristic_data.level = d.heuristic_level;
            // The structure takes three state pairs and four hidden pairs, and further ones are
            // dropped. With five state entries, state_count becomes 3 and the last two are not
            // copied.
            info.filedata.state_count = static_cast<uint32_t>(std::min<size_t>(d.state.size(), 3));
            for (uint32_t k = 0; k < info.filedata.state_count; ++k)
                info.filedata.state[k] = {d.state[k].first, d.state[k].second};
            info.filedata.hidden_count =
                static_cast<uint32_t>(std::min<size_t>(d.hidden.size(), 4));
            for (uint32_t k = 0; k < info.filedata.hidden_count; ++k)
                info.filedata.hidden[k] = {d.hidden[k].first, d.hidden[k].second};
            r = add(info);
            c->CloseContent(false);
        }
        for (uint32_t i = 0; r == 0 && i < s.DirectoryCount(); ++i) {
            const RelatedDirectory* d = s.Directory(i);
            QELEMENT_COMPONENT_INFO info{};
            info.type = QELEMENT_COMPONENT_DIRECTORY;
            info.dirdata.path = d->path.c_str();
            info.dirdata.security = d->security.c_str();
            r = add(info);
        }
        for (uint32_t i = 0; r == 0 && i < s.RegistryKeyCount(); ++i) {
            const RelatedDirectory* k = s.RegistryKey(i);
            QELEMENT_COMPONENT_INFO info{};
            info.type = QELEMENT_COMPONENT_KEY;
            info.keydata.path = k->path.c_str();
            info.keydata.security = k->security.c_str();
            r = add(info);
        }
        for (uint32_t i = 0; r == 0 && i < s.RegistryValueCount(); ++i) {
            const RelatedRegistryValue* v = s.RegistryValue(i);
            // A value whose content was not loaded is left out instead of being added with empty
            // content.
            if (!v->loaded)
                continue;
            QELEMENT_COMPONENT_INFO info{};
            info.type = QELEMENT_COMPONENT_VALUE;
            info.valuedata.key = v->key.c_str();
            info.valuedata.type = v->type;
            info.valuedata.name = v->name.c_str();
            info.valuedata.content = v->content.c_str();
            r = add(info);
        }
        stored->CloseContainer(false);
        return r;
    } catch (...) {
        return kUnexpected;
    }
}

// Called on the stored element, with the working copy as argument. Until the rename succeeds the
// stored identifier still names the old container; after it, an error concerns only the reopening
// or the inventory record, and the new container is already in place.
int QuarantineElement::CommitUpdate(QuarantineElement* working, const QELEMENT_INFO* info,
                                    const QELEMENT_ENVIRONMENT* env) {
    try {
        if (!working || !info || !env)
            return kInvalidParameter;
        MutexHold lock(Lock());
        if (lock.result != 0)
            return lock.result;
        if (!IsUsable())
            return kNotFound;
        // The start-up check spares a working copy whose lock a live process holds.
        MutexHold workingLock(working->Lock());
        if (workingLock.result != 0)
            return workingLock.result;
        // A container left open by CopyElement is used as it is. A missing trigger does not stop
        // the update, since the next call replaces r.
        int r = working->container_ ? 0 : working->OpenContainer();
        if (r == 0 || r == kNoTrigger)
            r = working->WriteElementInformation(*info, *env);
        if (r != 0)
            return r;
        std::string folder = Utf8ToAnsi(WithBackslash(host_.StoreFolder()));
        // The working copy is marked as one before it takes its own name: found at start-up,
        // it is an update that never committed, not an element of its own.
        if ((r = WriteUpdateMarker(folder, working->id_, id_)) != 0)
            return r;
        // The working container has to be written out completely before the rename makes it the
        // stored one. If this fails, the marker remains beside the working copy.
        if ((r = working->CloseContainer(true)) != 0)
            return r;
        // The stored container is closed before its file is replaced. The result is not looked at,
        // so it does not stop the commit.
        CloseContainer(true);
        quarantine::test_pause("update-working-closed");
        // The working container is renamed over the stored one, so no moment leaves both.
        if (!MoveFileExA((folder + working->id_).c_str(), (folder + id_).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return static_cast<int>(GetLastError());
        quarantine::test_pause("update-container-replaced");
        // The marker goes only after the rename has succeeded. Deleted earlier, it would leave a
        // stretch in which an interrupted update looks like an element of its own.
        DeleteFileA(UpdateMarkerPath(folder, working->id_).c_str());
        // The container is opened again because the inventory record must describe the file that
        // has just taken the stored name.
        if ((r = OpenContainer()) != 0 && r != kNoTrigger)
            return r;
        InventoryRecord rec{};
        r = BuildInventory(*info, rec);
        CloseContainer(false);
        if (r != 0)
            return r;
        // The inventory lock is held only for the write; the record is built and the container
        // closed before it is taken.
        if ((r = host_.LockInventory()) != 0)
            return r;
        r = WriteInventory(rec);
        host_.UnlockInventory();
        return r;
    } catch (...) {
        return kUnexpected;
    }
}

// The inventory record supplies the basic fields and the main component's check adds the verdict.
// If the container cannot be opened the result is still zero, and the malware fields, code and
// severity keep what the caller had in them.
int QuarantineElement::FillSummary(QELEMENT_SUMMARY_INFO* out) {
    try {
        if (!out)
            return kInvalidParameter;
        CopyText(out->identifier, sizeof(out->identifier), id_);
        InventoryRecord r{};
        int res = ReadInventory(&r);
        if (res != 0)
            return res;
        memcpy(&out->details, &r.details, sizeof(out->details));
        // This copy goes by byte offset and takes bytes 6820 to 7923 of the record. A change to
        // the layout of InventoryRecord before or within that range changes what arrives in
        // source_data.
        memcpy(out->source_data, reinterpret_cast<const uint8_t*>(&r) + 6820, 1104);
        out->element_size = r.container_size; // the full 64-bit size
        CopyText(out->label, sizeof(out->label), FieldText(r.label, sizeof(r.label)));
        CopyText(out->digest, sizeof(out->digest), HexUpper(r.digest, 16));
        CopyText(out->file_name, sizeof(out->file_name),
                 FieldText(r.file_name, sizeof(r.file_name)));
        // FillFromInfo cuts the folder before its last backslash, so the backslash is put back
        // here: "C:\Data" is returned as "C:\Data\".
        CopyText(out->folder, sizeof(out->folder),
                 WithBackslash(FieldText(r.folder, sizeof(r.folder))));
        out->user_flag = r.user_flag & 1;
        out->analysis_status = r.analysis_status;
        if (OpenContainer() == 0 || container_) {
            ComponentCheck check;
            if (ElementComponent* m = GetMainComponent())
                m->GetCheck(check);
            // A status in the component takes precedence over the one in the inventory; zero means
            // that the component has none, and the inventory value stands.
            if (check.status)
                out->analysis_status = check.status;
            out->malware_type = check.type;
            out->malware_subtype = check.subtype;
            out->code = check.code;
            out->severity = check.severity;
            CloseContainer(false);
        }
        return 0;
    } catch (...) {
        return kUnexpected;
    }
}

int QuarantineElement::GenerateReport(const std::string& path, uint32_t type,
                                      const ReportKeys& keys, bool flag) {
    try {
        MutexHold lock(Lock());
        if (lock.result != 0)
            return lock.result;
        if (!IsUsable())
            return kNotFound;
        int r = OpenContainer();
        // An error from the open is ignored as long as a container is there, so a report can still
        // be written for an element whose open was not fully successful.
        if (r != 0 && !container_)
            return r;
        r = container_->WriteReportToFile(path, type, keys.keyA, keys.bitsA, keys.keyB, keys.bitsB,
                                          flag);
        CloseContainer(false);
        return r;
    } catch (...) {
        return kUnexpected;
    }
}

// Works like GenerateReport but writes into a virtual file supplied by the caller, which this
// method does not close.
int QuarantineElement::GenerateReportInto(void* vfile, uint32_t type, const ReportKeys& keys,
                                          bool flag) {
    try {
        MutexHold lock(Lock());
        if (lock.result != 0)
            return lock.result;
        if (!IsUsable())
            return kNotFound;
        int r = OpenContainer();
        if (r != 0 && !container_)
            return r;
        r = container_->WriteReport(vfile, type, keys.keyA, keys.bitsA, keys.keyB, keys.bitsB,
                                    flag);
        CloseContainer(false);
        return r;
    } catch (...) {
        return kUnexpected;
    }
}

// Merges the answer into the container first, then carries the main component's verdict into the
// inventory record, so that both places agree. An answer without a verdict gives kNoVerdict.
int QuarantineElement::MergeAnalysisAnswer(void* answer, const ReportKeys* keys) {
    try {
        if (!answer || !keys)
            return kInvalidParameter;
        int r = OpenContainer();
        if (r != 0 && !container_)
            return r;
        r = container_->MergeReport(answer, keys->keyA, keys->bitsA, keys->keyB, keys->bitsB);
        if (r == 0) {
            ElementComponent* m = GetMainComponent();
            if (!m) {
                r = static_cast<int>(GetLastError());
            } else {
                // The container library marks samples the answer gave no verdict for as
                // "Unavailable"; that is no verdict either.
                ComponentCheck check;
                int c = m->GetCheck(check);
                if (c == 0 && check.status != 1) {
                    // Reading, changing and writing the record happen under one inventory lock, so
                    // a change made by another holder in between is not overwritten. Only
                    // analysis_status is altered.
                    if ((r = host_.LockInventory()) == 0) {
                        InventoryRecord rec{};
                        r = ReadInventory(&rec);
                        if (r == 0) {
                            rec.analysis_status = check.status;
                            r = WriteInventory(rec);
                        }
                        host_.UnlockInventory();
                    }
                } else {
                    // A fresh check with status 1 replaces whatever the component held, so details
                    // of an unusable check do not remain in the container.
                    ComponentCheck none;
                    none.status = 1;
                    m->SetCheck(none);
                    r = kNoVerdict;
                }
            }
        }
        // This is also reached with kNoVerdict, which is how the reset check gets into the stored
        // container.
        CloseContainer(true); // writes the merged container back
        return r;
    } catch (...) {
        return kUnexpected;
    }
}

} // namespace qelement

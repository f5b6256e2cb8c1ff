// What a restore writes to the system, each item undone in reverse when the restore fails:
// files through a temporary file beside the target (flushed, descriptor and attributes applied,
// renamed without replacing), directories and registry keys with their descriptors, values.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qelement {

class ElementHost;

class RestoreJournal {
public:
    explicit RestoreJournal(ElementHost& host) : host_(host) {}
    ~RestoreJournal() { RemoveTemporaries(); }

    // Writes `bytes` to the ANSI path `target`; `security` (owner, group, DACL as text) and
    // `attributes` (INVALID_FILE_ATTRIBUTES: none) are applied before the rename. A target
    // present at that moment: 183, nothing replaced.
    int WriteFile(const std::string& target, const std::string& bytes, const std::string& security,
                  DWORD attributes);
    // 183 when the directory exists.
    int MakeDirectory(const std::string& path, const std::string& security);
    int MakeKey(const std::string& path, const std::string& security);
    int SetValue(const std::string& key, const std::string& name, const std::string& typeText,
                 const std::string& content);
    // Removes everything made, newest first.
    void Undo();
    void Commit() { items_.clear(); }

private:
    struct Item {
        int kind; // 1 file, 2 directory, 3 key, 4 value
        std::string path;
        std::string name;
    };
    void RemoveTemporaries();
    int Descriptor(const std::string& text, std::vector<uint8_t>& out);

    ElementHost& host_;
    std::vector<Item> items_;
    std::vector<std::string> temporaries_;
};

// The restore folder's descriptor text: SYSTEM, Administrators and `owner` (a SID text or
// empty) full access, nothing inherited from above.
std::string RestoreFolderSecurity(const std::string& owner);
// The owner part ("O:...") of a descriptor text, without "O:"; empty when absent.
std::string OwnerOf(const std::string& sddl);

} // namespace qelement

// One open quarantine container: its components (samples) and its related directories and
// registry entries, and the element-level information fields. Every call into the container
// library goes through the engine access layer's QHS_ and AS_ families, bound by this object's
// own holders from the engine folder, under the object's lock.
#pragma once

#include "bindings.h"
#include "component.h"
#include "host.h"

#include "quarantine/element_records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qelement {

struct RelatedDirectory { // also a registry key
    bool loaded = false;
    std::string path;
    std::string security;
};

struct RelatedRegistryValue {
    bool loaded = false;
    uint32_t type = 0;
    std::string key;
    std::string name;
    std::string content;
};

class ElementContainer {
public:
    // mode 1 new (writable), 2 existing (loaded, read only). Throws the error code (int) or
    // DllException of the holders.
    ElementContainer(ElementHost& host, void* handle, int mode, const std::string& name);
    ~ElementContainer();
    ElementContainer(const ElementContainer&) = delete;
    ElementContainer& operator=(const ElementContainer&) = delete;

    int Close();
    bool Writable() const { return (flags_ & 2) != 0; }
    bool Open() const { return flags_ != 0; }

    int GetInfo(int number, int entry, std::string& out);
    int SetInfo(int number, int entry, const std::string& text);

    int SetMuid(const std::string& text);
    int SetOsInfo(const std::string& name, const std::string& version, uint32_t servicePack);
    int WriteProduct(const QELEMENT_ENVIRONMENT& env);
    int SetSignatureDates(const QELEMENT_SIGNATURE_ENTRY* entries, uint32_t count);

    uint32_t ComponentCount();
    ElementComponent* Component(uint32_t index);
    ElementComponent* FirstComponent() { return Component(0); }
    // The new component or null; the thread's last error holds the result.
    ElementComponent* AddSample(void* vfile, const std::string& name);
    ElementComponent* AddSampleFromPath(const std::string& path);

    int AddDirectoryEntry(const RelatedDirectory& d, uint32_t& n);
    int AddRegistryKeyEntry(const RelatedDirectory& k, uint32_t& n);
    int AddRegistryValueEntry(const RelatedRegistryValue& v, uint32_t& n);
    int CommitEntry(uint32_t type, uint32_t n);

    uint32_t DirectoryCount();
    uint32_t RegistryKeyCount();
    uint32_t RegistryValueCount();
    const RelatedDirectory* Directory(uint32_t index);
    const RelatedDirectory* RegistryKey(uint32_t index);
    const RelatedRegistryValue* RegistryValue(uint32_t index);

    int ContainerSize(uint64_t& out);

    int WriteReportToFile(const std::string& path, uint32_t type, const std::string& keyA,
                          uint32_t bitsA, const std::string& keyB, uint32_t bitsB, bool flag);
    int WriteReport(void* vfile, uint32_t type, const std::string& keyA, uint32_t bitsA,
                    const std::string& keyB, uint32_t bitsB, bool flag);
    int MergeReport(void* report, const std::string& keyA, uint32_t bitsA, const std::string& keyB,
                    uint32_t bitsB);

    // What the components use.
    ElementHost& Host() { return host_; }
    void* Context() const { return context_; }
    void* Handle() const { return handle_; }
    bind::AnalysisSystem& As() { return *as_; }
    bind::QuarantineHandling& Qhs() { return *qhs_; }
    // QHS_QE_GetSampleInfo calls made by this container's components (read-once checks).
    uint64_t SampleInfoCalls() const { return sample_info_calls_; }
    void CountSampleInfoCall() { ++sample_info_calls_; }

private:
    int Load();
    int LoadComponents();
    int LoadDirectories();
    int LoadRegistry();
    uint32_t NextRegistryNumber() const {
        return static_cast<uint32_t>(keys_.size() + values_.size() + 1);
    }

    ElementHost& host_;
    std::unique_ptr<bind::AnalysisSystem> as_;
    std::unique_ptr<bind::QuarantineHandling> qhs_;
    void* context_;
    void* handle_;
    std::string name_; // the container file's name in the store folder
    uint32_t flags_ = 0;
    std::recursive_mutex lock_;
    std::vector<std::unique_ptr<ElementComponent>> components_;
    std::map<uint32_t, RelatedDirectory> dirs_;
    std::map<uint32_t, RelatedDirectory> keys_;
    std::map<uint32_t, RelatedRegistryValue> values_;
    uint64_t sample_info_calls_ = 0;
};

} // namespace qelement

// One sample of an open container: a quarantined file with its enciphered content and its
// fields (name, relation, former place, descriptor, attributes, detection, verdict). The
// identifier, name, relation, content type, label, digest and size are read from the
// container once per object; location, detection and check on every call.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qelement {

class ElementContainer;

// Relations of a component to its element.
enum : uint32_t { kTrigger = 1, kAssociated = 2, kInfo = 4 };

struct ComponentLocation {
    std::string path;     // UTF-8
    std::string security; // descriptor text, may be empty
};

struct ComponentDetection {
    uint32_t engine = 0;
    std::string version;
    uint32_t heuristic_level = 0;
    uint32_t heuristic_mode = 0;
    std::string heuristic_version;
    std::string content_type;
    std::vector<std::pair<uint32_t, uint32_t>>
        hidden; // kinds 1 scan, 2 open, 3 redirected, 4 process
    std::vector<std::pair<uint32_t, uint32_t>> state; // kinds 1 process, 2 encrypted, 4 blocked
};

struct ComponentCheck {
    uint32_t status = 0;
    uint32_t code = 0;
    std::string name;
    uint32_t type = 0;
    uint32_t subtype = 0;
    uint32_t severity = 0;
};

class ElementComponent {
public:
    // mode 1 a new sample, 2 a loaded one; throws the code 87 for a missing sample or mode.
    ElementComponent(ElementContainer& container, void* sample, int mode);
    ~ElementComponent();
    ElementComponent(const ElementComponent&) = delete;
    ElementComponent& operator=(const ElementComponent&) = delete;

    const std::string& GetId();
    int SetRelation(uint32_t relation);
    uint32_t GetRelation();
    bool IsTrigger();
    const std::string& GetContentType();
    int SetContentType(const std::string& text);
    const std::string& GetContentLabel();
    int GetDigest(uint8_t out[16]);
    int64_t GetContentSize();
    const std::string& GetName();
    int SetName(const std::string& name);

    // Counted: each successful open needs one close without force; a forced close ends all.
    void* OpenContent();
    int ReplaceContent(void* source);
    int CloseContent(bool force);

    PSECURITY_DESCRIPTOR GetSecurityDescriptor();
    int ReleaseSecurityDescriptor(bool force);

    int GetLocation(ComponentLocation& out);
    int SetLocation(const ComponentLocation& in);
    // Field 28: the file attribute word in hexadecimal.
    int GetAttributes(uint32_t& out);
    int SetAttributes(uint32_t attributes);
    int GetDetection(ComponentDetection& out);
    int SetDetection(const ComponentDetection& in);
    int GetCheck(ComponentCheck& out);
    int SetCheck(const ComponentCheck& in);
    int SetDiskError(bool ok);

    // 0 with the text, 2 when the field is absent.
    int GetSampleField(int number, std::string& out);
    int SetSampleField(int number, int entry, const std::string& text);

    void* Sample() const { return sample_; }

private:
    ElementContainer& container_;
    void* sample_;
    void* content_ = nullptr;
    uint32_t content_count_ = 0;
    std::vector<uint8_t> sd_;
    uint32_t sd_count_ = 0;
    int64_t size_cache_ = 0;
    bool id_read_ = false, name_read_ = false, type_read_ = false, label_read_ = false,
         relation_read_ = false;
    std::string id_, name_, type_text_, label_, relation_text_;
    uint32_t relation_ = 0;
    uint8_t digest_[16] = {};
};

} // namespace qelement

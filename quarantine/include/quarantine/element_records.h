// Records of the quarantine manager's element calls, shared by the manager and its callers.
// QELEMENT_INFO and QELEMENT_SUMMARY_INFO are byte layouts (every offset is fixed); the
// component record, the environment and the file information carry pointers and keep their
// field order with natural layout.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// The details block of an element (its first word is the location kind).
struct QELEMENT_DETAILS {
    uint32_t location_kind; // 1: the element came from a mail store
    uint8_t reserved1[4355 - 4];
    char mail_folder[255];
    uint8_t reserved2[4612 - 4355 - 255];
};
static_assert(sizeof(QELEMENT_DETAILS) == 4612);

struct QELEMENT_SOURCE_DATA {
    uint32_t source_code;
    char source_name[64];
};
struct QELEMENT_MAIL_DATA {
    uint32_t mail_values[5];
    char mail_file[1040];
    char mail_version[20];
};

// Detection data of an element.
struct QELEMENT_INFO {
    uint32_t size; // 6764
    char location[1040];
    uint32_t user_flag;
    QELEMENT_DETAILS details;
    uint32_t source; // 1 to 9
    union {
        QELEMENT_SOURCE_DATA origin; // sources 1, 2, 3
        QELEMENT_MAIL_DATA mail;     // sources 7, 8, 9
        uint8_t origin_bytes[1080];
    };
    uint32_t before_detection;
    SYSTEMTIME detected_at;
};
#pragma pack(pop)
static_assert(sizeof(QELEMENT_INFO) == 6764);
static_assert(offsetof(QELEMENT_INFO, user_flag) == 1044);
static_assert(offsetof(QELEMENT_INFO, details) == 1048);
static_assert(offsetof(QELEMENT_INFO, details.mail_folder) == 5403);
static_assert(offsetof(QELEMENT_INFO, source) == 5660);
static_assert(offsetof(QELEMENT_INFO, origin.source_name) == 5668);
static_assert(offsetof(QELEMENT_INFO, mail.mail_file) == 5684);
static_assert(offsetof(QELEMENT_INFO, mail.mail_version) == 6724);
static_assert(offsetof(QELEMENT_INFO, before_detection) == 6744);
static_assert(offsetof(QELEMENT_INFO, detected_at) == 6748);

#pragma pack(push, 1)
// Summary of a stored element.
struct QELEMENT_SUMMARY_INFO {
    uint32_t size; // 7976
    char identifier[40];
    QELEMENT_DETAILS details;
    uint8_t source_data[1104]; // source .. detection time of the inventory record
    uint64_t element_size;
    char label[64];
    char digest[33]; // 32 upper-case hexadecimal digits
    char file_name[1040];
    char folder[1040]; // ends with a backslash
    uint8_t unused1[3];
    uint32_t user_flag;
    uint32_t analysis_status;
    uint32_t malware_type;
    uint32_t malware_subtype;
    uint32_t code;
    uint32_t severity;
    uint8_t unused2[4];
};
#pragma pack(pop)
static_assert(sizeof(QELEMENT_SUMMARY_INFO) == 7976);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, details) == 44);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, source_data) == 4656);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, element_size) == 5760);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, label) == 5768);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, digest) == 5832);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, file_name) == 5865);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, folder) == 6905);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, user_flag) == 7948);
static_assert(offsetof(QELEMENT_SUMMARY_INFO, severity) == 7968);

// Component types.
enum : uint32_t {
    QELEMENT_COMPONENT_FILE = 1,
    QELEMENT_COMPONENT_DIRECTORY = 2,
    QELEMENT_COMPONENT_KEY = 3,
    QELEMENT_COMPONENT_VALUE = 4,
};

struct QELEMENT_STATE_PAIR {
    uint32_t kind;
    uint32_t value;
};

struct QELEMENT_HEURISTIC_DATA {
    const char* zephyn_version;
    uint32_t mode;
    uint32_t level;
};
struct QELEMENT_ENGINE_DATA {
    uint32_t engine;
    const char* engine_version;
    QELEMENT_HEURISTIC_DATA heuristic_data;
};
struct QELEMENT_FILE_DATA {
    intptr_t vfile;       // virtual file of the content, or 0 to read `path`
    const char* path;     // UTF-8
    const char* security; // descriptor text (SDDL), or null
    uint32_t relation;    // 1 Trigger, 2 Associated, 4 Info
    uint32_t unused;
    QELEMENT_ENGINE_DATA engine_data;
    uint32_t state_count;
    QELEMENT_STATE_PAIR state[3];
    uint32_t hidden_count;
    QELEMENT_STATE_PAIR hidden[4];
};
struct QELEMENT_DIR_DATA {
    const char* path;
    const char* security;
};
struct QELEMENT_KEY_DATA {
    uint32_t reserved;
    const char* path;
    const char* security;
};
struct QELEMENT_VALUE_DATA {
    uint32_t reserved;
    const char* key;
    uint32_t type; // registry entry type code
    const char* name;
    const char* content;
};

// One component of an element; the part in use follows the type.
struct QELEMENT_COMPONENT_INFO {
    uint32_t type;
    union {
        QELEMENT_FILE_DATA filedata;
        QELEMENT_DIR_DATA dirdata;
        QELEMENT_KEY_DATA keydata;
        QELEMENT_VALUE_DATA valuedata;
    };
};

// One signature-file date of the element environment.
struct QELEMENT_SIGNATURE_ENTRY {
    uint32_t kind; // 1, 2 or 4
    char date[80];
};

// What the manager knows of the installation when it saves an element.
struct QELEMENT_ENVIRONMENT {
    char muid[44];
    struct {
        int32_t type; // 0 to 3
        uint32_t code;
        char version[20];
        char licence[20];
        char resident[20];
        uint8_t auid[16];
    } product;
    struct {
        char name[40];
        char version[20];
        uint32_t service_pack;
    } os;
    uint32_t signature_count;
    const QELEMENT_SIGNATURE_ENTRY* signatures;
};

// One element file's information, one allocation: the head, then its texts.
struct QELEMENT_FILE_INFO {
    uint32_t relation;
    const char* id;
    const char* name;
    const char* path;
    const char* security;
    const char* content_type;
    uint8_t digest[16];
    uint32_t engine;
    const char* version;
    const char* label;
    const char* heuristic_version;
    uint32_t heuristic_mode;
    uint32_t heuristic_level;
};

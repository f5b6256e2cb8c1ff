// Exports of the quarantine handling library QuarHandler.dll: element containers (QHSQE_) and
// report files (QHSQER_) behind one handle. Every export answers 0 for success and 1 for
// failure, or a handle that is null on failure; null, unknown or freed handles fail.
// Files are virtual files of the virtual-file library. The request records stay inside one
// process: their size fields hold sizeof of these definitions.
#pragma once

#include <cstdint>

extern "C" {

// Storage modes (second argument of initialisation).
enum { QHS_STORAGE_MEMORY = 1, QHS_STORAGE_DISK = 2, QHS_STORAGE_NONE = 3 };

struct QHS_SAMPLE_ID {
    char id[33]; // 32 lower-case hex digits of the content's MD5 digest, NUL
    void* element;
};

struct QHS_QER_REQUEST {
    uint32_t size;         // sizeof(QHS_QER_REQUEST)
    uint32_t kind;         // dump kind 1 to 5 (element dumps)
    void* handle;          // element or report
    const char* publicKey; // recipient; null: the laboratory key or the report's PKey
    uint32_t publicBits;
    uint32_t unused;
    const char* key; // element dumps: PKey to record; rewrites: the signing (private) key
    uint32_t keyBits;
};

// The seven words handed on by value.
struct QHS_QER_OPEN_REQUEST {
    intptr_t size;    // sizeof(QHS_QER_OPEN_REQUEST)
    intptr_t purpose; // 4: an answer whose signature is checked
    const char* privateKey;
    intptr_t privateBits;
    intptr_t unused;
    const char* signerKey; // public key of the signer
    intptr_t signerBits;
};

struct QHS_QER_CONVERT_REQUEST {
    uint32_t size;   // sizeof(QHS_QER_CONVERT_REQUEST)
    uint32_t target; // 1 QESD, 2 QESI, 3 QESQ
    uint32_t keepInfo;
    const char* publicKey; // null: the configured key
    uint32_t publicBits;
};

void* QHSInitializeQuarantineHandlingSystem(int reserved, int mode);
int QHSFreeQuarantineHandlingSystem(void* h);
int QHSSetConfigInt(void* h, int option, int value);
int QHSSetConfigString(void* h, int option, const char* text, int length);
int QHSGetConfigString(void* h, int option, char* buffer, int* size);

void* QHSQE_FindFirstQE(void* h, void** walk);
void* QHSQE_FindNextQE(void* h, void* walk);
int QHSQE_FindCloseQE(void* h, void* walk);
void* QHSQE_Open(void* h, const char* name, int open);
int QHSQE_Close(void* h, void* element);
int QHSQE_Delete(void* h, void* element);
int QHSQE_AddSample(void* h, void* element, void* sample, QHS_SAMPLE_ID** id);
int QHSQE_SetInfo(void* h, void* element, int number, int occurrence, const char* text);
int QHSQE_GetInfo(void* h, void* element, int number, int occurrence, char* buffer, int* size);
int QHSQE_SetSampleInfo(void* h, void* element, QHS_SAMPLE_ID* id, int number, int occurrence,
                        const char* text);
int QHSQE_GetSampleInfo(void* h, void* element, QHS_SAMPLE_ID* id, int number, int occurrence,
                        char* buffer, int* size);
QHS_SAMPLE_ID* QHSQE_FindFirstSampleID(void* h, void* element, void** walk);
QHS_SAMPLE_ID* QHSQE_FindNextSampleID(void* h, void* walk);
int QHSQE_FindCloseSampleID(void* h, void* walk);
int QHSQE_FreeSampleID(void* h, void* element, QHS_SAMPLE_ID** id);
// Entry name null: the QEINFO document.
int QHSQE_FetchContent(void* h, void* element, const char* entry, void* output);
int QHSQE_MergeQERInfo(void* h, void* element, void* report);
int QHSQE_GenerateQERDump(void* h, QHS_QER_REQUEST* request, void* destination);

void* QHSQER_Open(void* h, intptr_t size, intptr_t purpose, const char* privateKey,
                  intptr_t privateBits, intptr_t unused, const char* signerKey, intptr_t signerBits,
                  void* file);
int QHSQER_Close(void* h, void* report);
int QHSQER_Delete(void* h, void* report);
int QHSQER_ConvertType(void* h, void* report, QHS_QER_CONVERT_REQUEST* request);
void* QHSQER_GenerateQER(void* h, QHS_QER_REQUEST* request);
int QHSQER_GenerateQERDump(void* h, QHS_QER_REQUEST* request, void* destination);
int QHSQER_SetSampleInfo(void* h, void* report, QHS_SAMPLE_ID* id, int number, int occurrence,
                         const char* text);
int QHSQER_SetInfo(void* h, void* report, int number, int occurrence, const char* text);
int QHSQER_GetInfo(void* h, void* report, int number, int occurrence, char* buffer, int* size);
int QHSQER_GetSampleInfo(void* h, void* report, QHS_SAMPLE_ID* id, int number, int occurrence,
                         char* buffer, int* size);
QHS_SAMPLE_ID* QHSQER_FindFirstSampleID(void* h, void* report, void** walk);
QHS_SAMPLE_ID* QHSQER_FindNextSampleID(void* h, void* walk);
int QHSQER_FindCloseSampleID(void* h, void* walk);
int QHSQER_FreeSampleID(void* h, void* report, QHS_SAMPLE_ID** id);
int QHSQER_FetchContent(void* h, void* report, const char* entry, void* output);
}

// The analysis laboratory's side of a report, for tests that merge answers: the report opened
// with the laboratory's private key, its answer skeleton given a verdict on every sample, and
// the answer written signed with `signer` (a 2048-bit private key). The library's code runs in
// the test program (`qhs` a memory-mode handle of it).
#pragma once

#include "quarhandler/quarhandler.h"
#include "vfile.h"

#include <gtest/gtest.h>

#include <string>

namespace qhtest {

// The verdict fields set on each sample (numbers of the sample information table).
struct Verdict {
    const char* status = "Malware Delete"; // null: no verdict at all
    const char* name = "Test.Malware";
    const char* code = "42";
    const char* type = "Trojan";
    const char* subtype = "Generic";
    const char* severity = "3";
};

// The signed answer; empty when the report does not open with `opener`.
inline std::string LabAnswer(void* qhs, const std::string& report, const std::string& opener,
                             const std::string& signer, const Verdict& v = {}) {
    auto in = vrx::open_memory(report.data(), report.size());
    void* opened = QHSQER_Open(qhs, sizeof(QHS_QER_OPEN_REQUEST), 1, opener.c_str(), 0, 0, nullptr,
                               0, in.get());
    if (!opened)
        return {};
    QHS_QER_REQUEST skeleton{sizeof(QHS_QER_REQUEST), 0, opened, nullptr, 0, 0, nullptr, 0};
    void* answer = QHSQER_GenerateQER(qhs, &skeleton);
    EXPECT_NE(answer, nullptr);
    std::string bytes;
    if (answer) {
        void* walk = nullptr;
        int samples = 0;
        for (QHS_SAMPLE_ID* id = QHSQER_FindFirstSampleID(qhs, answer, &walk); id;
             id = QHSQER_FindNextSampleID(qhs, walk), ++samples) {
            if (v.status) {
                EXPECT_EQ(QHSQER_SetSampleInfo(qhs, answer, id, 11, 1, v.status), 0);
                QHSQER_SetSampleInfo(qhs, answer, id, 12, 1, v.name);
                QHSQER_SetSampleInfo(qhs, answer, id, 13, 1, v.code);
                QHSQER_SetSampleInfo(qhs, answer, id, 14, 1, v.type);
                QHSQER_SetSampleInfo(qhs, answer, id, 15, 1, v.subtype);
                QHSQER_SetSampleInfo(qhs, answer, id, 27, 1, v.severity);
            }
            QHSQER_FreeSampleID(qhs, answer, &id);
        }
        QHSQER_FindCloseSampleID(qhs, walk);
        EXPECT_GT(samples, 0);
        QHS_QER_REQUEST write{sizeof(QHS_QER_REQUEST), 0,   answer, nullptr, 0, 0,
                              signer.c_str(),          2048};
        auto out = vrx::open_memory("", 0);
        EXPECT_EQ(QHSQER_GenerateQERDump(qhs, &write, out.get()), 0);
        vrx::read_all(*out, bytes);
        QHSQER_Close(qhs, answer);
    }
    QHSQER_Close(qhs, opened);
    return bytes;
}

} // namespace qhtest

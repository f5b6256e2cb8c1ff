// Data files of the parser tests, written into a temporary machine root.
#pragma once

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pptest {

// Builds the XML texts of the parser tests from nested pieces and puts them where the parser can
// open them. Evidence and Group feed Events, while Exclusion and ExclusionLists feed
// ProductsConfig or a bare exclusions document. Arguments are inserted unescaped, so a test can
// also pass broken or incomplete elements. DataFileTest then writes the text below its temporary
// root and returns the path in Windows form.
inline std::string Evidence(unsigned crc, const char* action, int records) {
    std::string x = "<MorvikEvidence><CRC>" + std::to_string(crc) + "</CRC><EvidencesRecords>";
    // The number in each text shows which record came out. With one digit the value has 27
    // characters, more than the 25 bytes of its output field, so cutting is exercised too.
    for (int i = 0; i < records; ++i)
        x += "<EvidenceRecord><Evidence>ev" + std::to_string(i) + "</Evidence><Value>value-" +
             std::to_string(i) + "-0123456789012345678</Value></EvidenceRecord>";
    return x + "</EvidencesRecords><Action>" + action + "</Action></MorvikEvidence>";
}

inline std::string Events(const std::string& evidences, const std::string& groups) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Send><MorvikEventsSend>"
           "<DateFile>2024-05-06 07:08:09</DateFile><MorvikEvidences>" +
           evidences + "</MorvikEvidences><GroupsInfo>" + groups +
           "</GroupsInfo></MorvikEventsSend></Send>";
}

// The fixed CRC 77 comes back in the count member of the group's object.
inline std::string Group(const char* source, const char* action) {
    return std::string("<GroupInfo><CRC>77</CRC><Group>grp</Group><Source>") + source +
           "</Source><FileName>C:\\f\\x.exe</FileName><Action>" + action + "</Action></GroupInfo>";
}

// An empty argument still leaves its list element in place, which matters because a missing list
// fails the parse.
inline std::string ExclusionLists(const std::string& crc, const std::string& md5,
                                  const std::string& names) {
    return "<MorvikExclusionList>" + crc + "</MorvikExclusionList><ZephynExclusionList>" + md5 +
           "</ZephynExclusionList><AVExclusionList>" + names + "</AVExclusionList>";
}

inline std::string Exclusion(const char* element, const std::string& text) {
    return std::string("<Exclusion><") + element + ">" + text + "</" + element + "></Exclusion>";
}

inline std::string ProductsConfig(const std::string& configs) {
    return "<Q><QuarantineProductsConfig><DateFile>2023-01-02</DateFile><Version>3</Version>"
           "<Particular>" +
           configs + "</Particular><Common><ExclusionsList>" +
           ExclusionLists(Exclusion("ElementCRC", "11"), Exclusion("ElementMD5", "ab"),
                          Exclusion("MalwareName", "W32/X")) +
           "</ExclusionsList><SOSConfig><MaxFileSize>2048</MaxFileSize><SOSServer>sos.example"
           "</SOSServer><SOSURL>/up</SOSURL><UserQimra>user</UserQimra></SOSConfig></Common>"
           "</QuarantineProductsConfig></Q>";
}

// The three flags are spelled yes, TRUE and 1 so that one parse covers several accepted forms of
// true.
inline std::string Config(const char* name, const char* path) {
    return std::string("<Config><AVName>") + name +
           "</AVName><Active>yes</Active><Expiration>30</Expiration><SendToSOS><IsDistributed>"
           "TRUE</IsDistributed></SendToSOS><SizeConfig><Size>500</Size><PercentSizeWarning>80"
           "</PercentSizeWarning><LaunchWarning>1</LaunchWarning></SizeConfig><RestoreConfig>"
           "<AlternativePath>" +
           path + "</AlternativePath></RestoreConfig></Config>";
}

class DataFileTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root_.host("C:\\q")); }
    std::string Write(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the path is returned.
        std::ofstream(root_.host("C:\\q\\" + name), std::ios::binary) << bytes;
        return "C:\\q\\" + name;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(root_.host("C:\\q\\" + name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The test framework builds a new fixture object for each test, so files of one test are not
    // seen by another.
    testsupport::TempRoot root_;
};

} // namespace pptest

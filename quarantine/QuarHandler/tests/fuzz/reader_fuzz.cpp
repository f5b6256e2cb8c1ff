// Fuzz target of the readers of outside bytes: the input is taken as an element container
// (every entry decoded, the QEINFO document parsed) and as a report file.
#include "entry_codec.h"
#include "info_doc.h"
#include "outside_libs.h"
#include "support/machine_root.h"
#include "quarhandler/quarhandler.h"
#include "report.h"
#include "zip_box.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The library's objects are linked here: its outside libraries come from the build, loaded
// through the Windows layer of one machine root kept for the whole run.
static void bind_outside_libraries() {
    static testsupport::TempRoot root;
    static const bool bound = [] {
        quarhandler::set_library_folder(testsupport::build_bin_dir() + "/");
        return quarhandler::outside_library("CipherApi.dll") != nullptr;
    }();
    (void)bound;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bind_outside_libraries();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    quarhandler::Entries entries;
    if (quarhandler::read_container(bytes, entries)) {
        for (const auto& [name, stored] : entries) {
            std::string content;
            if (quarhandler::decode_entry(name, stored, content) && name == "QEINFO")
                quarhandler::InfoDoc::parse(content);
        }
    }
    quarhandler::InfoDoc::parse(bytes);
    std::string unpacked;
    quarhandler::unpack(bytes, unpacked);
    // As a report: the key check fails early on most inputs, after the length checks.
    quarhandler::System s;
    QHS_QER_OPEN_REQUEST r{sizeof(QHS_QER_OPEN_REQUEST), 4, "AAAA", 1024, 0, "AAAA", 1024};
    quarhandler::open_report(s, r, bytes);
    return 0;
}

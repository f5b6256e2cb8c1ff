// Writes the seeds of the reader fuzz target into a folder: an element container, a packed
// stream, a QEINFO document and a report file.
#include "crypto.h"
#include "entry_codec.h"
#include "info_doc.h"
#include "outside_libs.h"
#include "support/machine_root.h"
#include "report.h"
#include "zip_box.h"

#include <fstream>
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

namespace {

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    bind_outside_libraries();
    std::string dir = argv[1];
    using namespace quarhandler;
    auto doc = InfoDoc::create("0123456789abcdef0123456789abcdef");
    std::string id = crypto::md5_hex("sample");
    doc->add_file(id);
    std::string text, info, sample, container, packed, report;
    doc->serialize(text);
    encode_entry("QEINFO", text, info);
    encode_entry(id, "sample", sample);
    write_container({{"QEINFO", info}, {id, sample}}, container);
    pack("packed content packed content", packed);
    std::string pub, priv;
    if (!crypto::make_keys(1024, pub, priv) ||
        !build_report(container, pub, 1024, nullptr, 0, report))
        return 1;
    put(dir + "/container.zip", container);
    put(dir + "/packed.zip", packed);
    put(dir + "/qeinfo.xml", text);
    put(dir + "/report.qer", report);
    return 0;
}

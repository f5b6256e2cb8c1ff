// List merger stand-in: merges the system-shield (or firewall) job of the Works folder over the
// default module policies of the policy package (a zip of XML files) and writes the module
// files into the Works folder.
//
// For each bit of the request's file mask whose file ("Firewall.XML", "KLTProt.XML",
// "CRL.XML", "Alerts.XML", "Groups.XML") the package holds, the default document is read; when
// the job document holds an element named as the default's module element (the child of its
// root), that element replaces the default's. The result goes to the Works folder under the
// file name, with the folder's access list; its bit joins the answer mask. The answer also
// carries the job's "/LocalConfig", "/Mode" and "/NetKind" of its JOB_FW element.
//
// GetOSShieldInfo describes a package: it is valid when it opens as a whole zip, every entry
// reads to its end with a matching CRC, and its entry "Package.XML" holds
// <Package><Version>0..255</Version><Date>YYYY-MM-DD hh:mm:ss</Date></Package>.
#include "common/policy_loaders.h"
#include "file_bytes.h"
#include "standin_control.h"
#include "xml_document.h"

#include "platform/win32.h"

#include <libxml/tree.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

standin::Controls g_controls;

// Largest package and largest entry read; an entry's size is counted while reading.
constexpr size_t kMaxPackage = 16u << 20;
constexpr size_t kMaxEntry = 4u << 20;

struct Merger {
    unsigned magic = 0x534C4D31;
};

struct Module {
    uint32_t bit;
    const char* file;
};
constexpr Module kModules[] = {{1, "Firewall.XML"},
                               {2, "KLTProt.XML"},
                               {8, "CRL.XML"},
                               {16, "Alerts.XML"},
                               {32, "Groups.XML"}};

// One entry of the package by name, read with a running count against kMaxEntry.
bool ReadEntry(zip_t* zip, const char* name, std::string& out) {
    zip_file_t* f = zip_fopen(zip, name, ZIP_FL_NOCASE);
    if (!f)
        return false;
    out.clear();
    char buf[16384];
    zip_int64_t n = 0;
    bool ok = true;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
        if (out.size() + size_t(n) > kMaxEntry) {
            ok = false;
            break;
        }
        out.append(buf, size_t(n));
    }
    ok = ok && n == 0;
    zip_fclose(f); // the entry's CRC is checked as it is read to the end
    return ok;
}

xmlNodePtr ModuleElement(policyxml::XmlDocument& doc) {
    policyxml::XmlNode root = doc.Root();
    policyxml::XmlNode module = root.FirstChild(nullptr);
    return module.IsNull() ? nullptr : module.Raw();
}

bool WriteWithFolderAcl(const std::string& folder, const std::string& path, const xmlChar* text,
                        int size) {
    std::vector<unsigned char> sd;
    DWORD needed = 0;
    GetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed) {
        sd.resize(needed);
        if (!GetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed,
                              &needed))
            sd.clear();
    }
    const std::string temp = path + ".tmp";
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.empty() ? nullptr : sd.data(), FALSE};
    HANDLE f = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, sd.empty() ? nullptr : &sa,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    bool ok =
        WriteFile(f, text, DWORD(size), &put, nullptr) && put == DWORD(size) && FlushFileBuffers(f);
    ok = CloseHandle(f) && ok;
    if (ok && !sd.empty())
        ok = SetFileSecurityA(temp.c_str(), DACL_SECURITY_INFORMATION, sd.data());
    ok = ok && MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (!ok)
        DeleteFileA(temp.c_str());
    return ok;
}

int DoMerge(MergeRequest* r) {
    if (!r || r->size != sizeof(MergeRequest) || !r->worksFolder || !r->policiesSig)
        return -1;
    std::string package;
    if (!standin::read_file_bytes(r->policiesSig, package, kMaxPackage) || package.empty())
        return -2;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &error);
    zip_t* zip = src ? zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &error) : nullptr;
    if (!zip) {
        if (src)
            zip_source_free(src);
        zip_error_fini(&error);
        return -3;
    }
    const char* jobPath = r->productKind == 3 ? r->firewall : r->osShield;
    policyxml::XmlDocument job;
    const bool haveJob = jobPath && job.LoadFile(jobPath);
    policyxml::XmlDocument global;
    const bool haveGlobal =
        r->productKind == 3 ? haveJob : (r->osGlobal && global.LoadFile(r->osGlobal));
    policyxml::XmlDocument& answerDoc = r->productKind == 3 ? job : global;

    uint32_t mask = 0;
    int result = 0;
    std::string folder = r->worksFolder;
    if (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    for (const Module& m : kModules) {
        if (!(r->filesToMerge & m.bit))
            continue;
        std::string text;
        if (!ReadEntry(zip, m.file, text))
            continue;
        policyxml::XmlDocument doc;
        if (!doc.LoadFromMemory(text.data(), text.size())) {
            result = -4;
            continue;
        }
        xmlNodePtr defaults = ModuleElement(doc);
        if (haveJob && defaults) {
            const std::string path =
                std::string("//") + reinterpret_cast<const char*>(defaults->name);
            policyxml::XmlNode mine = job.SelectNode(path.c_str());
            if (!mine.IsNull()) {
                xmlNodePtr copy = xmlDocCopyNode(mine.Raw(), nullptr, 1);
                if (copy) {
                    xmlDOMWrapAdoptNode(nullptr, mine.Raw()->doc, copy, defaults->doc, nullptr, 0);
                    xmlNodePtr old = xmlReplaceNode(defaults, copy);
                    xmlFreeNode(old);
                }
            }
        }
        xmlChar* out = nullptr;
        int size = 0;
        xmlDocDumpMemory(doc.Root().Raw()->doc, &out, &size);
        const bool written = out && WriteWithFolderAcl(folder, folder + "\\" + m.file, out, size);
        xmlFree(out);
        if (written) {
            mask |= m.bit;
            g_controls.record("Merge", m.file);
        } else {
            result = -5;
        }
    }
    zip_close(zip);
    zip_error_fini(&error);
    r->producedMask = mask;
    if (haveGlobal) {
        auto text = [&](const char* p) -> std::string {
            policyxml::XmlNode n = answerDoc.SelectNode(p);
            const char* t = n.IsNull() ? nullptr : n.Text();
            return t ? t : "";
        };
        const std::string local = text("//JOB_FW/LocalConfig");
        r->localFirewall = local == "1" || local == "true" || local == "TRUE";
        r->firewallMode = uint32_t(std::atoi(text("//JOB_FW/Mode").c_str()));
        r->networkKind = uint32_t(std::atoi(text("//JOB_FW/NetKind").c_str()));
    }
    return result;
}

// Fills version, date and valid of the request; non-zero when the package cannot be read.
int DescribePackage(OsShieldRequest* r) {
    if (!r || r->size != sizeof(OsShieldRequest) || !r->path)
        return -1;
    r->valid = 0;
    std::string package;
    if (!standin::read_file_bytes(r->path, package, kMaxPackage))
        return -2;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &error);
    zip_t* zip = src ? zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!zip) {
        if (src)
            zip_source_free(src);
        return 0; // not a package: answered, not valid
    }
    bool whole = true;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    std::string text;
    for (zip_int64_t i = 0; whole && i < count; ++i) {
        const char* name = zip_get_name(zip, zip_uint64_t(i), 0);
        whole = name && ReadEntry(zip, name, text);
    }
    std::string description;
    whole = whole && ReadEntry(zip, "Package.XML", description);
    zip_close(zip);
    if (!whole)
        return 0;
    policyxml::XmlDocument doc;
    if (!doc.LoadFromMemory(description.data(), description.size()))
        return 0;
    auto value = [&](const char* path) -> std::string {
        policyxml::XmlNode n = doc.SelectNode(path);
        const char* t = n.IsNull() ? nullptr : n.Text();
        return t ? t : "";
    };
    const std::string version = value("/Package/Version"), date = value("/Package/Date");
    char* end = nullptr;
    const long v = std::strtol(version.c_str(), &end, 10);
    SYSTEMTIME st{};
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    FILETIME ft{};
    if (version.empty() || *end || v < 0 || v > 255 ||
        std::sscanf(date.c_str(), "%4u-%2u-%2u %2u:%2u:%2u", &y, &mo, &d, &h, &mi, &sec) != 6)
        return 0;
    st.wYear = WORD(y), st.wMonth = WORD(mo), st.wDay = WORD(d);
    st.wHour = WORD(h), st.wMinute = WORD(mi), st.wSecond = WORD(sec);
    if (!SystemTimeToFileTime(&st, &ft) || !FileTimeToSystemTime(&ft, &st))
        return 0;
    r->version = uint8_t(v);
    r->date = st;
    r->valid = 1;
    return 0;
}

} // namespace

extern "C" {

void* GetScanListMerger() {
    standin::Decision d = g_controls.enter("GetScanListMerger");
    if (d.fail)
        return nullptr;
    return new (std::nothrow) Merger;
}

int Merge(void* merger, MergeRequest* request) {
    standin::Decision d = g_controls.enter("Merge");
    if (d.fail)
        return -1;
    if (d.answer)
        return int(*d.answer);
    if (!merger || static_cast<Merger*>(merger)->magic != Merger{}.magic)
        return -1;
    try {
        return DoMerge(request);
    } catch (...) {
        return -1;
    }
}

int GetOSShieldInfo(void* merger, OsShieldRequest* request) {
    standin::Decision d = g_controls.enter("GetOSShieldInfo");
    if (d.fail)
        return -10;
    if (d.answer)
        return int(*d.answer);
    if (!merger || static_cast<Merger*>(merger)->magic != Merger{}.magic)
        return -1;
    try {
        return DescribePackage(request);
    } catch (...) {
        return -1;
    }
}

void ReleaseScanListMerger(void** merger) {
    g_controls.enter("ReleaseScanListMerger");
    if (merger && *merger) {
        delete static_cast<Merger*>(*merger);
        *merger = nullptr;
    }
}

int AddApplicationToGroup(void*, const char*, const char*) {
    g_controls.enter("AddApplicationToGroup");
    return -10;
}

int ScanListMerger_TestControl(int command, const char* name, long long value, char* buffer,
                               unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"

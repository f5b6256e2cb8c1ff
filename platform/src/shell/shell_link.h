// Shortcut files: what a .lnk holds, read with liblnk and written in the shell-link layout
// (header, link information with the local path, strings, the end block).
#pragma once

#include "platform/win32.h"
#include "platform/win32/shlobj.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winlayer {

struct LinkData {
    std::string target; // Windows path (UTF-8); empty when the link names none
    std::string description, relative_path, working_dir, arguments, icon_location; // UTF-8
    int icon_index = 0;
    uint32_t show = SW_SHOWNORMAL;
    uint16_t hotkey = 0;
    // Facts about the target when it was saved.
    uint32_t attributes = 0;
    uint32_t size = 0;
    FILETIME created{}, accessed{}, written{};
    uint32_t drive_type = DRIVE_FIXED, serial = 0;
    std::string volume_label;
};

// Link flags of the header.
constexpr uint32_t kHasIdList = 0x01, kHasLinkInfo = 0x02, kHasName = 0x04, kHasRelativePath = 0x08,
                   kHasWorkingDir = 0x10, kHasArguments = 0x20, kHasIconLocation = 0x40,
                   kIsUnicode = 0x80;

// Largest .lnk file read; larger ones are refused.
constexpr size_t kMaxLinkFile = 1 << 20;

// Reads a shortcut at a host path: S_OK; 0x80070002 when missing, E_FAIL when it is no
// shortcut or too large. A link without a local path takes its network path, else its
// relative path joined to the shortcut's folder (`link_folder`, a Windows path; may be empty).
HRESULT read_lnk_file(const std::string& host_path, const std::string& link_folder, LinkData& out);
// The bytes of a shortcut file.
std::vector<uint8_t> build_lnk(const LinkData& link);

// The class object of CLSID_ShellLink (the registrar's built-in classes hand it out).
HRESULT shell_link_class_object(REFIID riid, void** ppv);

} // namespace winlayer

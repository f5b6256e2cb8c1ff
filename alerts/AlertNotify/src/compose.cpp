/*
 * Builds an alert text piece by piece in one buffer, so the order of a formatter's calls is the
 * order of the lines. The product name and the separator are fixed when the composer is made. The
 * path helpers only cut strings and never touch the disk.
 */
#include "compose.h"

#include "encoding.h"

#include "platform/win32.h"

namespace alertnotify {

Composer::Composer(const AlertTexts& t, std::u16string product)
    : t_(t), product_(std::move(product)), separator_(t.text(8000)) {}

void Composer::headline(unsigned id) {
    out_ += t_.format(id, {product_});
    out_ += u'\n';
}

void Composer::headline(unsigned id, const std::u16string& second) {
    out_ += t_.format(id, {product_, second});
    out_ += u'\n';
}

void Composer::label(unsigned id, const std::u16string& value, bool always) {
    if (value.empty() && !always)
        return;
    out_ += t_.text(id);
    out_ += separator_;
    out_ += value;
    out_ += u'\n';
}

void Composer::computer() {
    label(3002, ComputerName());
}

void Composer::line(const std::u16string& text) {
    out_ += text;
    out_ += u'\n';
}

void Composer::result(unsigned textId) {
    out_ += t_.text(3004);
    out_ += separator_;
    out_ += t_.text(textId);
}

void Composer::heading() {
    out_ += t_.text(3015);
    out_ += separator_;
    out_ += u'\n';
}

void Composer::bullet(unsigned id) {
    out_ += u"   - ";
    out_ += t_.text(id);
    out_ += u'\n';
}

std::u16string ComputerName() {
    char name[128] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size))
        return {};
    return FromAnsi(std::string(name, strnlen(name, sizeof name)));
}

// A network path such as "\\server\x" has no colon in second place and gives an empty string.
std::u16string PathDrive(const std::u16string& path) {
    return path.size() >= 2 && path[1] == u':' ? path.substr(0, 2) : std::u16string();
}

// "C:\data\x.exe" gives "C:\data\", "C:x.exe" gives "C:" and "x.exe" an empty string.
std::u16string PathFolder(const std::u16string& path) {
    const size_t slash = path.find_last_of(u"\\/");
    if (slash != std::u16string::npos)
        return path.substr(0, slash + 1);
    return PathDrive(path);
}

// The colon cuts too, so "C:x.exe" gives "x.exe"; a path ending in a slash gives an empty string.
std::u16string PathFile(const std::u16string& path) {
    const size_t cut = path.find_last_of(u"\\/:");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

} // namespace alertnotify

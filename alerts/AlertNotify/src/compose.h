// The pieces an alert text is built from: headline, label lines, the result line that ends
// the text, list heading and bullets. All UTF-16, in the call's language.
#pragma once

#include "texts.h"

#include <string>

namespace alertnotify {

class Composer {
public:
    Composer(const AlertTexts& t, std::u16string product);

    // Sentence `id` with the product name (and further arguments), then "\n".
    void headline(unsigned id);
    void headline(unsigned id, const std::u16string& second);
    // A label, the separator, the value, "\n"; skipped for an empty value unless `always`.
    void label(unsigned id, const std::u16string& value, bool always = false);
    // The COMPUTER line with the name of this computer (left out when it cannot be read).
    void computer();
    // A text of its own followed by "\n".
    void line(const std::u16string& text);
    // RESULTS, the separator and the result text; no break follows.
    void result(unsigned textId);
    // SECURITY PROBLEMS, the separator, "\n".
    void heading();
    // "   - ", text `id`, "\n".
    void bullet(unsigned id);
    // Raw text appended.
    void append(const std::u16string& text) { out_ += text; }

    const std::u16string& separator() const { return separator_; }
    const std::u16string& product() const { return product_; }
    const std::u16string& text() const { return out_; }

private:
    const AlertTexts& t_;
    std::u16string product_;
    std::u16string separator_;
    std::u16string out_;
};

// The name of this computer as the system reports it (at most 127 characters); empty when it
// cannot be read.
std::u16string ComputerName();

// Parts of a Windows path: "C:" ; "C:\data\" ; "x.exe".
std::u16string PathDrive(const std::u16string& path);
std::u16string PathFolder(const std::u16string& path);
std::u16string PathFile(const std::u16string& path);

} // namespace alertnotify

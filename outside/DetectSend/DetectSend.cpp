// Confidential-data detector stand-in: the elements of one destination of a text file.
#include "DetectSend.h"
#include "file_bytes.h"

#include "platform/win32.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads the elements of one named destination into a detector and hands them out one at a time. A
// caller creates a detector, chooses a destination, which parses the file and fills the list, then
// fetches elements until none is left. The position in the list belongs to the detector, so
// choosing a destination again starts from its first element.
struct Detector {
    std::vector<DetectorElement> elements;
    size_t next = 0;
};

// Gives -1 for a character that is no hex digit, so the caller can tell it from the value 0.
int Hex(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// One "pattern<TAB>word<TAB>block" line; false when malformed.
bool ParseElement(const std::string& line, DetectorElement& e) {
    size_t a = line.find('\t');
    size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    // The position of the first tab is also the pattern's length; 255 leaves room for the NUL in
    // the 256-byte field.
    if (b == std::string::npos || a == 0 || a > 255)
        return false;
    std::string word = line.substr(a + 1, b - a - 1), block = line.substr(b + 1);
    // Five digits at most keep the value below 100000, so the sum cannot overflow; 70000 gets this
    // far and is refused by the 0xFFFF check.
    if (word.empty() || word.size() > 5 || block.size() != 32)
        return false;
    unsigned long value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 0xFFFF)
        return false;
    // Zeroing the record first also terminates the pattern, as the copy below brings no NUL.
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.pattern, line.data(), a);
    e.word = uint16_t(value);
    for (size_t i = 0; i < 16; ++i) {
        int hi = Hex(block[2 * i]), lo = Hex(block[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The digits "a5" give 10 << 4 | 5 = 165.
        e.block[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

} // namespace

#define DETECTOR_EXPORT extern "C" __attribute__((visibility("default")))

DETECTOR_EXPORT void* DETECTOR_CreateDetector() {
    try {
        return new Detector();
    } catch (...) {
        return nullptr;
    }
}

DETECTOR_EXPORT int DETECTOR_DestroyDetector(void* detector) {
    delete static_cast<Detector*>(detector);
    return 0;
}

DETECTOR_EXPORT int DETECTOR_GetElementCount(void* detector) {
    return detector ? int(static_cast<Detector*>(detector)->elements.size()) : 0;
}

DETECTOR_EXPORT int DETECTOR_SetDestinationSettings(void* detector, const char* file,
                                                    const char* name, uint32_t* count) {
    try {
        if (!detector || !file || !name)
            return 87;
        auto* d = static_cast<Detector*>(detector);
        // Cleared before the file is read, so a failed call leaves no elements of the earlier
        // destination.
        d->elements.clear();
        d->next = 0;
        if (count)
            *count = 0;
        std::string text;
        if (!standin::read_file_bytes(file, text, kDetectorMaxFileBytes))
            return 2;
        bool found = false, inside = false;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty() || line[0] == ';')
                continue;
            if (line.front() == '[' && line.back() == ']') {
                inside = line.compare(1, line.size() - 2, name) == 0;
                // Kept apart from the element count: a destination without valid elements returns
                // 0, not 3. Sections that repeat the name add to the same list.
                found = found || inside;
                continue;
            }
            DetectorElement e;
            if (inside && d->elements.size() < kDetectorMaxElements && ParseElement(line, e))
                d->elements.push_back(e);
        }
        if (!found)
            return 3;
        if (count)
            *count = uint32_t(d->elements.size());
        return 0;
    } catch (...) {
        return 8;
    }
}

DETECTOR_EXPORT int DETECTOR_GetElementFromFile(void* detector, DetectorElement* out) {
    auto* d = static_cast<Detector*>(detector);
    if (!d || !out || d->next >= d->elements.size())
        return 1;
    *out = d->elements[d->next++];
    return 0;
}

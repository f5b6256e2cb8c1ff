// Stand-in for the translation library: language files as described in Lingo5.h.
#include "Lingo5.h"

#include "QMVACTRL.h"
#include "platform/win32.h"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Translates ANSI texts through language files, each opened under a numeric handle. Load reads the
// one section that matches the handle's language into a UTF-8 map, and Lookup converts a text to
// UTF-8, searches the map and converts the answer back. Handles must come from the initialising
// call, and an unknown or released handle makes the text calls return the source text. The _TRZ_
// functions forward to the _LG5_ ones, so both families share the same handle table and lock.
struct Dictionary {
    std::string path;
    int32_t language = 0;
    std::map<std::string, std::string> entries; // UTF-8 key -> UTF-8 translation
};

// Guards the handle table, the counter and the contents of the dictionaries, since a language
// switch reloads a dictionary in place.
std::mutex g_lock;
std::map<int32_t, std::unique_ptr<Dictionary>> g_handles;
// Counting from 1 keeps 0 free as the failure result of the initialising call.
int32_t g_next = 1;

// Converts by way of UTF-16, asking for the size before each step. Lengths are passed explicitly,
// so no terminator is counted; empty input or a failed size query gives an empty string.
std::string Convert(const std::string& in, UINT from, UINT to) {
    if (in.empty())
        return {};
    int wide = MultiByteToWideChar(from, 0, in.data(), int(in.size()), nullptr, 0);
    if (wide <= 0)
        return {};
    std::vector<WCHAR> w(static_cast<size_t>(wide));
    MultiByteToWideChar(from, 0, in.data(), int(in.size()), w.data(), wide);
    int n = WideCharToMultiByte(to, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(to, 0, w.data(), wide, out.data(), n, nullptr, nullptr);
    return out;
}

// Undoes the escapes; false for a malformed one.
bool Unescape(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        // A backslash as the last character has nothing to escape, so the text is malformed.
        if (++i == in.size())
            return false;
        switch (in[i]) {
        case 't':
            *out += '\t';
            break;
        case 'n':
            *out += '\n';
            break;
        case 'r':
            *out += '\r';
            break;
        case '\\':
            *out += '\\';
            break;
        // An unknown escape fails the whole text, and Load then drops the line it came from.
        default:
            return false;
        }
    }
    return true;
}

// Reads the section of `language`; false when the file cannot be read.
bool Load(Dictionary* d) {
    // The path is a Windows path; the layer's files are read through CreateFileA.
    HANDLE f = CreateFileA(d->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    // Returning before the map is cleared keeps the entries of an earlier load.
    if (f == INVALID_HANDLE_VALUE)
        return false;
    std::string data;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got)
        data.append(buf, got);
    CloseHandle(f);
    d->entries.clear();
    std::istringstream in(data);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        // The file is read as raw bytes, so the carriage return of a Windows line end has to be
        // removed here.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // For "[1]" the bracket closes at index 2 and substr(1, 1) gives "1", which is
            // compared as text with the language number; "[01]" would not match 1. Any other
            // header, or one left unclosed, ends the section.
            inSection = close != std::string::npos &&
                        line.substr(1, close - 1) == std::to_string(d->language);
            continue;
        }
        if (!inSection)
            continue;
        // The first tab separates key and translation; further raw tabs stay in the translation.
        size_t tab = line.find('\t');
        std::string key, value;
        if (tab == std::string::npos || !Unescape(line.substr(0, tab), &key) ||
            !Unescape(line.substr(tab + 1), &value))
            continue;
        // When a key occurs twice, the later line wins. A section that appears in several places
        // is merged.
        d->entries[key] = value;
    }
    return true;
}

// The caller must hold g_lock and keep it while using the pointer, because releasing the handle
// destroys the dictionary.
Dictionary* Find(int32_t handle) {
    auto it = g_handles.find(handle);
    return it == g_handles.end() ? nullptr : it->second.get();
}

std::string Lookup(Dictionary* d, const char* ansi) {
    std::string key = Convert(ansi, CP_ACP, CP_UTF8);
    auto it = d->entries.find(key);
    return it == d->entries.end() ? std::string(ansi) : Convert(it->second, CP_UTF8, CP_ACP);
}

} // namespace

extern "C" {

int32_t _LG5_InicializarSistemaTraduccion(const char* path, int32_t language, int32_t, uint8_t,
                                          uint8_t) {
    if (!path)
        return 0;
    auto d = std::make_unique<Dictionary>();
    d->path = path;
    d->language = language;
    // The file is read before the lock is taken, so other translations need not wait; no other
    // thread can see this dictionary yet.
    if (!Load(d.get()))
        return 0;
    std::lock_guard<std::mutex> g(g_lock);
    int32_t h = g_next++;
    g_handles[h] = std::move(d);
    return h;
}

void _LG5_Traducir(LG5_OUTPUT* out, int32_t handle, const char* text) {
    if (!out)
        return;
    out->Needed = 0;
    if (!text)
        return;
    std::string answer;
    {
        std::lock_guard<std::mutex> g(g_lock);
        Dictionary* d = Find(handle);
        answer = d ? Lookup(d, text) : std::string(text);
    }
    // Needed is set even if nothing is copied, so the caller can retry with a larger buffer:
    // "Hello" needs 6 bytes.
    out->Needed = uint32_t(answer.size() + 1);
    if (out->Buffer && out->Capacity >= out->Needed)
        memcpy(out->Buffer, answer.c_str(), answer.size() + 1);
}

void _LG5_LiberarSistemaTraduccion(int32_t handle) {
    std::lock_guard<std::mutex> g(g_lock);
    g_handles.erase(handle);
}

int32_t _LG5_TraducirForm(int32_t handle, void* form) {
    auto* f = static_cast<TQMVAForm*>(form);
    std::lock_guard<std::mutex> g(g_lock);
    Dictionary* d = Find(handle);
    if (!d || !f)
        return 0;
    // At most four captions are handled, whatever count the form gives.
    uint32_t n = f->CaptionCount < 4 ? f->CaptionCount : 4;
    for (uint32_t i = 0; i < n; ++i) {
        char* caption = f->Captions[i];
        // Terminates the caption before it is read as a string. strncpy below stops one byte
        // short, so this zero also ends a translation that had to be cut.
        caption[sizeof f->Captions[i] - 1] = 0;
        std::string t = Lookup(d, caption);
        strncpy(caption, t.c_str(), sizeof f->Captions[i] - 1);
    }
    return 1;
}

int32_t _LG5_CambiarIdiomaTraduccion(int32_t handle, int32_t language) {
    std::lock_guard<std::mutex> g(g_lock);
    Dictionary* d = Find(handle);
    if (!d)
        return 0;
    d->language = language;
    // A file without a section for the new language still loads, with an empty map, so the switch
    // succeeds and texts come back unchanged.
    return Load(d) ? 1 : 0;
}

// The same library under the names of the mail extension's translation client.
int32_t _TRZ_InicializarSistemaTraduccion(const char* path, int32_t language, int32_t productKind,
                                          int32_t flag1, int32_t flag2) {
    return _LG5_InicializarSistemaTraduccion(path, language, productKind, uint8_t(flag1),
                                             uint8_t(flag2));
}

const char* _TRZ_TraducirVC(int32_t handle, const char* text, char* out, int32_t size) {
    if (!text)
        return text;
    if (!out || size <= 0)
        return text;
    LG5_OUTPUT o{out, uint32_t(size), 0};
    _LG5_Traducir(&o, handle, text);
    // Needed tells whether the buffer was filled: "Hello" needs 6 bytes, so with a size of 3 the
    // caller gets its own pointer back.
    return o.Needed && o.Needed <= uint32_t(size) ? out : text;
}

void _TRZ_LiberarSistemaTraduccion(int32_t handle) {
    _LG5_LiberarSistemaTraduccion(handle);
}

int32_t _TRZ_TraducirForm(int32_t handle, void* form) {
    return _LG5_TraducirForm(handle, form);
}

int32_t _TRZ_CambiarIdiomaTraduccion(int32_t handle, int32_t language) {
    return _LG5_CambiarIdiomaTraduccion(handle, language);
}

} // extern "C"

// Test library standing in for the white-label library: BrandLabel_LoadStringBuffer answers the
// text of "<id>=<text>" lines of <machine root>/brandlabel.txt (null for another id); the other
// exports answer nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Serves brand texts from a plain text file that a test writes beforehand. Both text exports go
// through this lookup, which opens the file anew on each call and takes the first matching line. A
// missing file, an unknown id and an empty text all come out as an empty string, which the exports
// report as null or false.
std::string Lookup(unsigned id) {
    const char* root = std::getenv("WINLAYER_ROOT");
    FILE* f = std::fopen((std::string(root ? root : "/tmp") + "/brandlabel.txt").c_str(), "r");
    if (!f)
        return {};
    char line[1024];
    std::string out;
    // The "=" belongs to the prefix, so id 1 does not match a line such as "16=text".
    const std::string prefix = std::to_string(id) + "=";
    while (std::fgets(line, sizeof line, f)) {
        std::string l = line;
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        if (l.compare(0, prefix.size(), prefix) == 0) {
            out = l.substr(prefix.size());
            break;
        }
    }
    std::fclose(f);
    return out;
}

} // namespace

#define API extern "C" __attribute__((visibility("default")))

API char* BrandLabel_LoadStringBuffer(unsigned id, unsigned short) {
    const std::string text = Lookup(id);
    // The copy comes from malloc because BrandLabel_FreeStringBuffer releases it with free.
    return text.empty() ? nullptr : strdup(text.c_str());
}
API bool BrandLabel_FreeStringBuffer(char* text) {
    std::free(text);
    return true;
}
API void* BrandLabel_LoadBitmap(unsigned) {
    return nullptr;
}
API void* BrandLabel_LoadBitmapLang(unsigned, unsigned short) {
    return nullptr;
}
API void* BrandLabel_LoadIcon(unsigned) {
    return nullptr;
}
API void* BrandLabel_LoadIconDefault() {
    return nullptr;
}
// When nothing is found, out is still overwritten with an empty string.
API bool BrandLabel_LoadString(std::string* out, unsigned id, unsigned short) {
    if (!out)
        return false;
    *out = Lookup(id);
    return !out->empty();
}
API void BrandLabel_ChangeColor(void*, void*, unsigned, unsigned) {}

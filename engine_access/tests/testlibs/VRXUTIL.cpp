// Recording stand-in of the utility library, by ordinal: module path and library loading do
// their work through the layer; the others are recorded and answered by the recorder.
#include "platform/win32.h"
#include "recorder.h"

namespace {
// Pads up to six arguments with zeros to nine words, because the recorder copies nine whatever the
// function takes.
intptr_t Rec(const char* name, intptr_t a0 = 0, intptr_t a1 = 0, intptr_t a2 = 0, intptr_t a3 = 0,
             intptr_t a4 = 0, intptr_t a5 = 0) {
    const intptr_t args[9] = {a0, a1, a2, a3, a4, a5, 0, 0, 0};
    return ea_rec_call("VRXUTIL", name, args);
}
} // namespace

extern "C" {
intptr_t UtilKind7() {
    return Rec("U23");
}
intptr_t UtilSecurity() {
    return 0;
}
intptr_t UtilModulePath(HINSTANCE m, char* buffer, DWORD size) {
    // The recorder answers U25 with 0 by default, which lets the real lookup run; a test that sets
    // a nonzero answer forces the failure result 1.
    if (Rec("U25") != 0)
        return 1;
    DWORD n = GetModuleFileNameA(m, buffer, size);
    // A return equal to the buffer size means the path was cut off: with size 260, only lengths 1
    // to 259 give 0.
    return n > 0 && n < size ? 0 : 1;
}
intptr_t UtilLoad(const char* name, intptr_t, DWORD flags) {
    // The module handle is the result, so 0 means failure here, the reverse of UtilModulePath. The
    // load is not recorded.
    return reinterpret_cast<intptr_t>(LoadLibraryExA(name, nullptr, flags));
}
intptr_t UtilPlatform() {
    return 0;
}
// With no answer set, U34, U35 and U22 give 1, while U36, U19 and U16 give 0.
intptr_t Util34(intptr_t a) {
    return Rec("U34", a);
}
intptr_t Util35(intptr_t a, intptr_t b) {
    return Rec("U35", a, b);
}
intptr_t Util36(intptr_t a) {
    return Rec("U36", a);
}
intptr_t Util19(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f) {
    return Rec("U19", a, b, c, d, e, f);
}
intptr_t Util16(intptr_t a) {
    return Rec("U16", a);
}
intptr_t Util22(intptr_t a) {
    return Rec("U22", a);
}
}

WL_EXPORT_ORDINAL(UtilKind7, 23);
WL_EXPORT_ORDINAL(UtilSecurity, 24);
WL_EXPORT_ORDINAL(UtilModulePath, 25);
WL_EXPORT_ORDINAL(UtilLoad, 26);
WL_EXPORT_ORDINAL(UtilPlatform, 28);
WL_EXPORT_ORDINAL(Util34, 34);
WL_EXPORT_ORDINAL(Util35, 35);
WL_EXPORT_ORDINAL(Util36, 36);
WL_EXPORT_ORDINAL(Util19, 19);
WL_EXPORT_ORDINAL(Util16, 16);
WL_EXPORT_ORDINAL(Util22, 22);

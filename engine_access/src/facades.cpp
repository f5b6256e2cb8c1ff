// The forwarding exports of every family and of the virtual file system, generated from the
// export table: each checks the context, the family handle and its required arguments, then
// calls the outside function with the family handle in place of the context.
#include "engine.h"

#include <cstdarg>
#include <cstring>

using namespace engineaccess;

namespace {

// The kind of a table row selects the generator macro, and with it the export's signature, as well
// as the extra checks and failure answer in Forward. Forward treats VA2, VA3 and VA7 like FWD,
// apart from the argument cursor added at the end; the digit is the count of named arguments after
// the context.
enum class Kind { FWD, REC, HND, FIRST, MSG, CLOSE, VOID, NEG, STRIP, SV, VA2, VA3, VA7 };

// These kinds return a handle at full width, so 0 is their only failure answer and no result code
// can reach the caller.
bool HandleResult(Kind k) {
    return k == Kind::HND || k == Kind::FIRST || k == Kind::MSG;
}

// The answer of a forwarder that stops before the call with `code`.
Word Failure(Kind k, int code) {
    // For a freed context (code 14), FWD answers 14, HND answers 0, NEG answers -1 and SV answers
    // 12: only the kinds that reach the last line pass the code on.
    if (HandleResult(k) || k == Kind::VOID)
        return 0;
    if (k == Kind::NEG)
        return -1;
    if (k == Kind::SV)
        return kNotContext;
    return code;
}

// Positions count the context as 1, so the first word after it is position 2. Checks of 0xC, for
// example, require positions 2 and 3, which are w[0] and w[1].
bool Required(uint32_t checks, int position) {
    return (checks & (1u << position)) != 0;
}

// Forwarding rule of every generated export; `w` holds the words after the context.
Word Forward(Kind k, Lib lib, int index, void* Context::*field, uint32_t checks, void* context,
             const Word* w, int n, va_list* cursor) {
    // STRIP tests its arguments ahead of the context's state, so a missing argument answers 3 even
    // when the context is freed and would otherwise answer 14.
    if (k == Kind::STRIP) {
        if (!context)
            return kBadArgument;
        for (int p = 2; p <= n + 1; ++p)
            if (Required(checks, p) && !w[p - 2])
                return kBadArgument;
    }
    if (int check = CheckAnalysisContext(context))
        return Failure(k, check);
    auto* c = static_cast<Context*>(context);
    void* handle = c->*field;
    // Closing a family that has no handle counts as done, so CLOSE answers 0 here and for a
    // missing argument below, but still reports a bad context above.
    if (!handle)
        return k == Kind::CLOSE ? 0 : Failure(k, kBadArgument);
    // A required word is refused when it is zero, whether it carries a pointer or an integer.
    for (int p = 2; p <= n + 1; ++p)
        if (Required(checks, p) && !w[p - 2])
            return k == Kind::CLOSE ? 0 : Failure(k, kBadArgument);
    // w[2] is the argument a4 and exists only from n = 3 on. Unlike the loop above, this test
    // gives CLOSE no exemption: it answers 3.
    if ((checks & NZ4) && n >= 3 && w[2] == 0)
        return Failure(k, kBadArgument);
    // The second argument points to a record with a signed 32-bit count at byte 8, and zero or a
    // negative count is refused before the library sees it. The pointer is read without a null
    // test here, so a REC row has to mark position 3 as required.
    if (k == Kind::REC) {
        int32_t count;
        // Copying the bytes avoids assuming that the caller's record is aligned for an int32_t.
        memcpy(&count, reinterpret_cast<const char*>(w[1]) + 8, sizeof(count));
        if (count <= 0)
            return Failure(k, kBadArgument);
    }
    // The top byte of the checks is not a set of argument bits for this kind but the value stored
    // as item 200 on the file in w[0]. Positions end at 9, so the two uses do not overlap. If the
    // item cannot be set, the outside function is not called.
    if (k == Kind::MSG) {
        Word format = (checks >> 24) & 0xff;
        if (AS_VFSetInfoInt(context, w[0], 200, format) != 0)
            return 0;
    }
    // The index comes from the library's own enumeration, which is built from the same rows as its
    // function table, so a row's position must agree in both. The entry is null while the library
    // is not loaded.
    FARPROC f = library(lib).fns[index].load(std::memory_order_acquire);
    if (!f)
        return Failure(k, kBadArgument);
    // CallWords takes at most 8 words after the handle. The variadic kinds have at most 7 named
    // ones, which leaves room for the cursor.
    Word words[9] = {};
    for (int i = 0; i < n; ++i)
        words[i] = w[i];
    int count = n;
    // The address of the export's own va_list is passed, so it is valid only until the outside
    // call returns.
    if (cursor)
        words[count++] = reinterpret_cast<Word>(cursor);
    Word result = CallWords(f, reinterpret_cast<Word>(handle), words, count);
    // An int function defines only the low 32 bits of the returned word. Narrowing and widening
    // again restores the sign: 0xFFFFFFFF becomes -1. Handles must skip this or they would be cut
    // on 64-bit.
    if (!HandleResult(k) && k != Kind::VOID)
        result = static_cast<int>(result); // int results: the low word only
    // When the library yields no handle, the word-sized output behind the second argument is
    // cleared so the caller finds no stale value. Earlier exits do not touch it. The pointer must
    // be covered by the row's required positions.
    if ((k == Kind::FIRST || k == Kind::MSG) && result == 0)
        *reinterpret_cast<Word*>(w[1]) = 0;
    return result;
}

// Exceptions stop here and turn into the kind's own failure answer: FWD gives 1, or 9 when out of
// memory, while handle kinds give 0 and NEG gives -1 for both.
Word Run(Kind k, Lib lib, int index, void* Context::*field, uint32_t checks, void* context,
         const Word* w, int n, va_list* cursor) {
    return Guard<Word>(Failure(k, kFailed), Failure(k, kNoMemory), [&] {
        return Forward(k, lib, index, field, checks, context, w, n, cursor);
    });
}

} // namespace

#define EA_P0
// Parameters are numbered by position with the context as 1, matching the bits in the checks. Each
// list starts with a comma because it follows the context parameter, and is empty for n = 0.
#define EA_P1 , Word a2
#define EA_P2 EA_P1, Word a3
#define EA_P3 EA_P2, Word a4
#define EA_P4 EA_P3, Word a5
#define EA_P5 EA_P4, Word a6
#define EA_P6 EA_P5, Word a7
#define EA_P7 EA_P6, Word a8
#define EA_P8 EA_P7, Word a9
#define EA_A0
#define EA_A1 , a2
#define EA_A2 EA_A1, a3
#define EA_A3 EA_A2, a4
#define EA_A4 EA_A3, a5
#define EA_A5 EA_A4, a6
#define EA_A6 EA_A5, a7
#define EA_A7 EA_A6, a8
#define EA_A8 EA_A7, a9
// va_start needs the last named parameter, which is a2, a3 or a7 for the three variadic kinds.
#define EA_LAST1 a2
#define EA_LAST2 a3
#define EA_LAST6 a7

// Declares w and r in the export's body and relies on its parameter being called context. The
// leading 0 keeps the array non-empty for n = 0 and absorbs the comma of the argument list. With n
// = 2 the array is {0, a2, a3}, and w + 1 points at a2.
#define EA_RUN(kind, L, field, out, n, req, cursor)                                                \
    const Word w[] = {0 EA_A##n};                                                                  \
    Word r = Run(Kind::kind, Lib::L, static_cast<int>(L##Fn::out), &Context::field, req, context,  \
                 w + 1, n, cursor);

#define EA_GEN_INT(kind, L, field, exp, out, n, req)                                               \
    extern "C" int exp(void* context EA_P##n) {                                                    \
        EA_RUN(kind, L, field, out, n, req, nullptr)                                               \
        return static_cast<int>(r);                                                                \
    }
#define EA_GEN_FWD(L, field, exp, out, n, req) EA_GEN_INT(FWD, L, field, exp, out, n, req)
#define EA_GEN_REC(L, field, exp, out, n, req) EA_GEN_INT(REC, L, field, exp, out, n, req)
#define EA_GEN_CLOSE(L, field, exp, out, n, req) EA_GEN_INT(CLOSE, L, field, exp, out, n, req)
#define EA_GEN_NEG(L, field, exp, out, n, req) EA_GEN_INT(NEG, L, field, exp, out, n, req)
#define EA_GEN_STRIP(L, field, exp, out, n, req) EA_GEN_INT(STRIP, L, field, exp, out, n, req)
#define EA_GEN_SV(L, field, exp, out, n, req) EA_GEN_INT(SV, L, field, exp, out, n, req)
#define EA_GEN_PTR(kind, L, field, exp, out, n, req)                                               \
    extern "C" void* exp(void* context EA_P##n) {                                                  \
        EA_RUN(kind, L, field, out, n, req, nullptr)                                               \
        return reinterpret_cast<void*>(r);                                                         \
    }
#define EA_GEN_HND(L, field, exp, out, n, req) EA_GEN_PTR(HND, L, field, exp, out, n, req)
#define EA_GEN_FIRST(L, field, exp, out, n, req) EA_GEN_PTR(FIRST, L, field, exp, out, n, req)
#define EA_GEN_MSG(L, field, exp, out, n, req) EA_GEN_PTR(MSG, L, field, exp, out, n, req)
#define EA_GEN_VOID(L, field, exp, out, n, req)                                                    \
    extern "C" void exp(void* context EA_P##n) {                                                   \
        EA_RUN(VOID, L, field, out, n, req, nullptr)                                               \
        (void)r;                                                                                   \
    }
// Run lets no exception out, so va_end is reached on every path after va_start.
#define EA_GEN_VA(kind, L, field, exp, out, n, req)                                                \
    extern "C" int exp(void* context EA_P##n, ...) {                                               \
        va_list cursor;                                                                            \
        va_start(cursor, EA_LAST##n);                                                              \
        EA_RUN(kind, L, field, out, n, req, &cursor)                                               \
        va_end(cursor);                                                                            \
        return static_cast<int>(r);                                                                \
    }
#define EA_GEN_VA2(L, field, exp, out, n, req) EA_GEN_VA(VA2, L, field, exp, out, n, req)
#define EA_GEN_VA3(L, field, exp, out, n, req) EA_GEN_VA(VA3, L, field, exp, out, n, req)
#define EA_GEN_VA7(L, field, exp, out, n, req) EA_GEN_VA(VA7, L, field, exp, out, n, req)
// Rows of kind OWN and NONE produce no export here, yet they keep their place in the function
// enumeration, so the indexes of the other rows do not shift.
#define EA_GEN_OWN(L, field, exp, out, n, req)
#define EA_GEN_NONE(L, field, exp, out, n, req)

// Pasting the library id picks the row generator, which adds the library and context field that
// the rows themselves do not carry.
#define EA_GEN_LIB(id, file, rows, field) rows(EA_GEN_ROW_##id)

// One row generator per library, so that rows know their library and context field.
#define EA_GEN_ROW_VFS(exp, out, kind, n, req) EA_GEN_##kind(VFS, vfs, exp, out, n, req)
#define EA_GEN_ROW_ADS(exp, out, kind, n, req) EA_GEN_##kind(ADS, ads, exp, out, n, req)
#define EA_GEN_ROW_AVS(exp, out, kind, n, req) EA_GEN_##kind(AVS, avs, exp, out, n, req)
#define EA_GEN_ROW_MDFS(exp, out, kind, n, req) EA_GEN_##kind(MDFS, mdfs, exp, out, n, req)
#define EA_GEN_ROW_MFS(exp, out, kind, n, req) EA_GEN_##kind(MFS, mfs, exp, out, n, req)
#define EA_GEN_ROW_FSS(exp, out, kind, n, req) EA_GEN_##kind(FSS, fss, exp, out, n, req)
#define EA_GEN_ROW_UDNA(exp, out, kind, n, req) EA_GEN_##kind(UDNA, udna, exp, out, n, req)
#define EA_GEN_ROW_SCS(exp, out, kind, n, req) EA_GEN_##kind(SCS, scs, exp, out, n, req)
#define EA_GEN_ROW_MAS(exp, out, kind, n, req) EA_GEN_##kind(MAS, mas, exp, out, n, req)
#define EA_GEN_ROW_QHS(exp, out, kind, n, req) EA_GEN_##kind(QHS, qhs, exp, out, n, req)
#define EA_GEN_ROW_SV(exp, out, kind, n, req) EA_GEN_##kind(SV, sv, exp, out, n, req)

// Every generated export is defined by this one expansion.
EA_LIBRARIES(EA_GEN_LIB)

// ---- exports that do more than forward ----

// No outside counterpart: 1 while the family handle is present, 3 when not.
extern "C" int ADS_GetLastError(void* context) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        return static_cast<Context*>(context)->ads ? 1 : kBadArgument;
    });
}

// Answers 4 at once, without looking at anything.
extern "C" int FSS_MIMEInsertAlert(void*, ...) {
    return kIncomplete;
}

// Item 1016 with a value reloads the main signature file (type 10); a failed reload sets the
// item back.
extern "C" int AVS_SetConfigInt(void* context, int item, Word value) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        auto* c = static_cast<Context*>(context);
        if (!c->avs)
            return kBadArgument;
        // The library takes the value first; its refusal is returned unchanged and no reload is
        // tried.
        int r = EA_CALLI(AVS, AVSSetConfigInt, c->avs, Word{item}, value);
        if (r != 0 || item != 1016 || value == 0)
            return r;
        r = AVS_UpdateSubsystem(c, SignaturePath(c, "klt.sig").c_str(), 10);
        // The caller gets the reload's code; the result of setting the item back to 0 is dropped.
        if (r != kOk)
            EA_CALL(AVS, AVSSetConfigInt, c->avs, Word{1016}, Word{0});
        return r;
    });
}

// Items 5 and 7 with a value load one part of the main signature file.
extern "C" int MFS_SetConfigInt(void* context, int item, Word value) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        auto* c = static_cast<Context*>(context);
        if (!c->mfs)
            return kBadArgument;
        bool load = item == 5 || item == 7;
        // The flag refuses items 5 and 7 before the library is called, even with a value of 0.
        if (load && (c->flags & kNoSignatureWork))
            return kIncomplete;
        // The path is built before the item is set, so running out of memory here answers 9 with
        // the library's setting unchanged.
        std::string path = load ? SignaturePath(c, "klt.sig") : std::string();
        int r = EA_CALLI(MFS, MFSSetConfigInt, c->mfs, Word{item}, value);
        if (r != 0 || !load || value == 0)
            return r;
        // The item and update type numbers cross over: item 5 loads type 6, and item 7 loads type
        // 5.
        return MFS_UpdateSubsystem(c, path.c_str(), item == 5 ? 6 : 5);
    });
}

// Item 3 (validity of the loaded definition file) is read inside channel 1.
extern "C" int MDFS_GetInfoInt(void* context, int item, Word valuePointer) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        auto* c = static_cast<Context*>(context);
        if (!c->mdfs || !valuePointer)
            return kBadArgument;
        if (item != 3)
            return EA_CALLI(MDFS, MDFSGetInfoInt, c->mdfs, Word{item}, valuePointer);
        // The channel is left when this object goes out of scope, after the library has answered.
        // An updater waits for readers to leave, so the stay covers just this one call.
        ChannelUser inside(1);
        return EA_CALLI(MDFS, MDFSGetInfoInt, c->mdfs, Word{item}, valuePointer);
    });
}

// Writes an empty text first, so the buffer holds a text whatever the library answers.
extern "C" int MDFS_GetInfoString(void* context, int item, char* buffer, int size) {
    return Guard(kFailed, kNoMemory, [&]() -> int {
        if (int check = CheckAnalysisContext(context))
            return check;
        auto* c = static_cast<Context*>(context);
        // A size of at least 1 is needed for the terminator written below.
        if (!c->mdfs || !buffer || size < 1)
            return kBadArgument;
        buffer[0] = '\0';
        return EA_CALLI(MDFS, MDFSGetInfoString, c->mdfs, Word{item}, buffer, Word{size});
    });
}

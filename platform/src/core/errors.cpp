// FormatMessageA/W over the layer's own message table (English texts, each ending in CR LF).
#include "platform/win32.h"

#include "textconv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds error texts for the narrow and wide message functions from one template. The text is the
// caller's string, or an entry of the sorted English table widened to the target character type
// with a line break added. Formatter then walks it once, expands the percent escapes and pulls
// insert values from the argument list or array. The result is copied to the caller's buffer or to
// a fresh LocalAlloc block, and its length without the NUL is returned. Failures return 0 with the
// last error set, and exceptions stop inside the template.
struct Message {
    DWORD code;
    const char* text; // without the line break; the table adds "\r\n"
};

// Sorted by code. Error codes of the layer's families, the HRESULTs the product formats,
// and the RPC and crypt codes of those families.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {12, "The access code is invalid."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {16, "The directory cannot be removed."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {24, "The program issued a command but the command length is incorrect."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of "
         "the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {65, "Network access is denied."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {82, "The directory or file cannot be created."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {128, "There are no child processes to wait for."},
    {145, "The directory is not empty."},
    {148, "The path specified cannot be used at this time."},
    {160, "One or more arguments are not correct."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for "
          "%2."},
    {487, "Attempt to access invalid address."},
    {534, "Arithmetic result exceeded 32 bits."},
    {535, "There is a process on other end of the pipe."},
    {536, "Waiting for a process to open the other end of the pipe."},
    {740, "The requested operation requires elevation."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application "
          "request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1006, "The volume for a file has been externally altered so that the opened file is no "
           "longer valid."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1015, "The registry is corrupted. The structure of one of the files containing registry "
           "data is corrupted, or the system's memory image of the file is corrupted, or the "
           "file could not be recovered because the alternate copy or log was absent or "
           "corrupted."},
    {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could "
           "not read in, or write out, or flush, one of the files that contain the system's "
           "image of the registry."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1067, "The process terminated unexpectedly."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1114, "A dynamic link library (DLL) initialization routine failed."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1307, "This security ID may not be assigned as the owner of this object."},
    {1308, "This security ID may not be assigned as the primary group of an object."},
    {1312, "A specified logon session does not exist. It may already have been terminated."},
    {1313, "A specified privilege does not exist."},
    {1314, "A required privilege is not held by the client."},
    {1317, "The specified account does not exist."},
    {1332, "No mapping between account names and security IDs was done."},
    {1336, "The access control list (ACL) structure is invalid."},
    {1337, "The security ID structure is invalid."},
    {1338, "The security descriptor structure is invalid."},
    {1344, "No more memory is available for security information updates."},
    {1346, "Either a required impersonation level was not provided, or the provided "
           "impersonation level is invalid."},
    {1400, "Invalid window handle."},
    {1410, "Class already exists."},
    {1460, "This operation returned because the timeout period expired."},
    {1608, "Unknown property."},
    {1705, "The string universal unique identifier (UUID) is invalid."},
    {1722, "The RPC server is unavailable."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {1804, "The specified datatype is invalid."},
    {1812, "The specified image file did not contain a resource section."},
    {1813, "The specified resource type cannot be found in the image file."},
    {1814, "The specified resource name cannot be found in the image file."},
    {1815, "The specified resource language ID cannot be found in the image file."},
    {1816, "Not enough quota is available to process this command."},
    {15100, "The resource loader failed to find MUI file."},
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x800401F3u, "Invalid class string"},
    {0x80090001u, "Bad UID."},
    {0x80090002u, "Bad Hash."},
    {0x80090008u, "Invalid algorithm specified."},
    {0x80090009u, "Invalid flags specified."},
    {0x8009000Au, "Invalid type specified."},
    {0x8009000Bu, "Hash not valid for use in specified state."},
    {0x80090014u, "Invalid provider type specified."},
    {0x80090016u, "Keyset does not exist"},
    {0x80090019u, "The keyset is not defined."},
    {0x8000FFFFu, "Catastrophic failure"},
};

// Finds a text by binary search, then tries a second time for codes of the form 0x8007xxxx. For
// 0x80070005 the first search fails, the masked code 5 is looked up, and the answer is "Access is
// denied." The second call has zero high bits, so it cannot recurse again.
const char* find_message(DWORD code) {
    // lower_bound gives the first entry whose code is not less than the one asked for: 7 is not in
    // the table, so the search lands on 8, and the equality test below rejects it. A code above
    // the last entry gives the end, which must not be dereferenced.
    auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                               [](const Message& m, DWORD c) { return m.code < c; });
    if (it != std::end(kMessages) && it->code == code)
        return it->text;
    // An HRESULT of the Win32 facility has the text of its Win32 code.
    if ((code & 0xFFFF0000u) == 0x80070000u)
        return find_message(code & 0xFFFFu);
    return nullptr;
}

// Languages the table answers for: neutral and English (the machine's only UI language).
bool language_available(DWORD lang) {
    if (lang == 0)
        return true;
    // The low ten bits name the language and the rest the sublanguage: 0x0409 gives 0x09, English,
    // and is accepted, while 0x0407 gives 0x07 and is refused.
    WORD primary = PRIMARYLANGID(static_cast<WORD>(lang));
    // The cast above drops the high word, so 0x10409 would pass as English without the range test.
    return lang <= 0xFFFF && (primary == LANG_NEUTRAL || primary == LANG_ENGLISH);
}

// Copies byte by byte, one character for one byte, so the input must be plain ASCII: a byte of
// 0x80 or more would not become its code page's character.
template <class C> std::basic_string<C> widen_ascii(const std::string& s) {
    return std::basic_string<C>(s.begin(), s.end());
}

std::u16string ansi_to_wide(const char* s) {
    return winlayer::utf8_to_utf16(winlayer::acp_to_utf8(s));
}
std::string wide_to_ansi(const WCHAR* s) {
    return winlayer::utf8_to_acp(winlayer::utf16_to_utf8(s));
}

// One formatting run over a message text.
template <class C> class Formatter {
public:
    // Keeps the pointer to the list, not a copy, so the list must outlive the run, and reading
    // inserts moves the caller's own va_list forward.
    Formatter(DWORD flags, va_list* args) : flags_(flags), args_(args) {}

    // False with the last error set when an insert has no argument.
    bool run(const std::basic_string<C>& src, std::basic_string<C>& out) {
        const DWORD width = flags_ & FORMAT_MESSAGE_MAX_WIDTH_MASK;
        // Leaves numbered inserts as written; the other escapes, such as %n and %t, are still
        // expanded.
        const bool ignore = (flags_ & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
        size_t i = 0;
        while (i < src.size()) {
            C c = src[i];
            if (c == '%') {
                // A lone percent sign at the end has nothing to escape and is dropped. Without
                // this test the string's terminator would be taken as the escaped character and
                // appended.
                if (i + 1 >= src.size()) {
                    ++i;
                    continue;
                }
                C n = src[i + 1];
                // An insert number starts with 1 to 9, which keeps the index at 1 or more; arg
                // relies on that when it subtracts 1. %0 falls through to the switch.
                if (n >= '1' && n <= '9') {
                    size_t start = i;
                    int index = n - '0';
                    i += 2;
                    // At most two digits belong to the number: %12 is insert 12, while %123 is
                    // insert 12 followed by the character 3.
                    if (i < src.size() && src[i] >= '0' && src[i] <= '9')
                        index = index * 10 + (src[i++] - '0');
                    std::string spec = "s";
                    if (i < src.size() && src[i] == '!') {
                        // The spec runs to the next exclamation mark, or to the end of the text
                        // when none follows. In %1!08x! it is 08x.
                        size_t close = src.find(C('!'), i + 1);
                        if (close == std::basic_string<C>::npos)
                            close = src.size();
                        spec.assign(src.begin() + i + 1, src.begin() + close);
                        i = std::min(close + 1, src.size());
                    }
                    // Copied before arg is called, so a null argument list is no error in this
                    // mode.
                    if (ignore) {
                        out.append(src, start, i - start);
                        continue;
                    }
                    if (!insert(index, spec, out))
                        return false;
                    continue;
                }
                i += 2;
                switch (n) {
                case '0':
                    return true; // ends the text, without a line break
                case 'n':
                    out += C('\r');
                    out += C('\n');
                    break;
                case 'r':
                    out += C('\r');
                    break;
                case 't':
                    out += C('\t');
                    break;
                default:
                    out += n; // "%%", "% ", "%.", "%!" and the like stand for the character
                    break;
                }
                continue;
            }
            if (width == FORMAT_MESSAGE_MAX_WIDTH_MASK && (c == '\r' || c == '\n')) {
                // Regular line breaks become one space; %n breaks stay.
                if (c == '\r' && i + 1 < src.size() && src[i + 1] == '\n')
                    ++i;
                out += C(' ');
                ++i;
                continue;
            }
            out += c;
            ++i;
        }
        return true;
    }

private:
    // Inserts are pointer-sized slots, read in order from the va_list or the array.
    bool arg(int index, ULONG_PTR& v) {
        // A null list is accepted as long as the text has no insert to fill; the first one that
        // needs a value fails here.
        if (!args_) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // In array mode the pointer is really the address of the first slot, and inserts count
        // from 1, so %1 reads slot 0. The array's length is not known, so the caller must supply a
        // slot for the highest number used.
        if (flags_ & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
            v = reinterpret_cast<const ULONG_PTR*>(args_)[index - 1];
            return true;
        }
        // A va_list can be read forwards once, so the slots passed on the way are kept. For a text
        // with %2 before %1, the first insert reads two slots and the second finds its value in
        // read_.
        while (static_cast<int>(read_.size()) < index)
            read_.push_back(va_arg(*args_, ULONG_PTR));
        v = read_[index - 1];
        return true;
    }

    // Formats one insert and appends it to out. The spec is cut into parts, the value is fetched
    // through arg, strings and characters go to pad, and numbers go to snprintf with a rebuilt
    // format. False comes from a missing argument alone.
    bool insert(int index, const std::string& spec, std::basic_string<C>& out) {
        ULONG_PTR v = 0;
        if (!arg(index, v))
            return false;
        // Split the printf spec into flags/width/precision, size prefix and conversion.
        std::string head;
        size_t k = 0;
        while (k < spec.size() && std::strchr("-+ #0123456789.", spec[k]))
            head += spec[k++];
        std::string size;
        while (k < spec.size() && std::strchr("hlwIL64z", spec[k]))
            size += spec[k++];
        char conv = k < spec.size() ? spec[k] : 's';
        // Text after the conversion is output literally: with the value 42, the spec "d ms" gives
        // "42 ms".
        std::string tail = k + 1 < spec.size() ? spec.substr(k + 1) : std::string();
        const bool wide_target = sizeof(C) == 2;
        if (conv == 's' || conv == 'S' || conv == 'c' || conv == 'C') {
            // %s and %c take the width of the calling function, narrow for A and wide for W, and
            // %S and %C the opposite.
            bool arg_wide = wide_target;
            if (conv == 'S' || conv == 'C')
                arg_wide = !wide_target;
            // A size prefix overrides the letter: h means narrow and l or w wide, in both
            // functions.
            if (size == "h")
                arg_wide = false;
            if (size == "l" || size == "w")
                arg_wide = true;
            std::basic_string<C> text;
            // The string is read up to its NUL before pad cuts it, so it must be terminated even
            // when the spec has a precision.
            if (conv == 's' || conv == 'S') {
                if (!v) {
                    text = widen_ascii<C>("(null)");
                } else if (arg_wide) {
                    text = to_target(reinterpret_cast<const WCHAR*>(v));
                } else {
                    text = to_target(reinterpret_cast<const char*>(v));
                }
            } else if (arg_wide) {
                // A character is made a string of one, so that it shares conversion and padding
                // with strings. The NUL character gives an empty text.
                WCHAR w[2] = {static_cast<WCHAR>(v), 0};
                text = to_target(w);
            } else {
                char a[2] = {static_cast<char>(v), 0};
                text = to_target(a);
            }
            pad(head, text, out);
        } else {
            // These sizes use the full 64-bit slot. A plain l does not, because long has 32 bits
            // on Windows.
            bool wide64 = size == "I64" || size == "ll" || size == "I" || size == "z";
            char buf[128];
            std::string f = "%" + head;
            if (conv == 'p') {
                std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
            } else if (std::strchr("diuxXo", conv)) {
                // Windows size prefixes are replaced by ll or nothing, which the host's snprintf
                // understands: 08I64x becomes %08llx.
                f += wide64 ? "ll" : "";
                f += conv;
                // The argument must have the type the format names. For 32-bit conversions the
                // cast keeps the low half of the slot, so a slot of 0xFFFFFFFF prints -1 with d
                // and 4294967295 with u.
                if (wide64)
                    std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(v));
                else if (conv == 'd' || conv == 'i')
                    std::snprintf(buf, sizeof buf, f.c_str(), static_cast<int>(v));
                else
                    std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned>(v));
            } else {
                buf[0] = 0; // floating point and unknown conversions print nothing
            }
            out += widen_ascii<C>(buf);
        }
        out += std::basic_string<C>(tail.begin(), tail.end());
        return true;
    }

    // The overloads choose by the argument's type and the branch by the target's; if constexpr is
    // needed because the untaken return would not compile.
    static std::basic_string<C> to_target(const char* s) {
        if constexpr (sizeof(C) == 1)
            return s;
        else
            return ansi_to_wide(s);
    }
    static std::basic_string<C> to_target(const WCHAR* s) {
        if constexpr (sizeof(C) == 1)
            return wide_to_ansi(s);
        else
            return s;
    }

    // Width, '-' and precision of a string conversion.
    static void pad(const std::string& head, std::basic_string<C> text, std::basic_string<C>& out) {
        // The head -10.3 with the text abcdef gives abc followed by seven spaces: precision cuts
        // first, then width pads what is left.
        bool left = head.find('-') != std::string::npos;
        size_t width = 0;
        size_t dot = head.find('.');
        // substr stops at the dot, so digits of the precision do not count towards the width. A
        // leading 0 flag adds nothing to it: 010 is 10.
        for (char ch : head.substr(0, dot))
            if (ch >= '0' && ch <= '9')
                width = width * 10 + (ch - '0');
        if (dot != std::string::npos) {
            size_t prec = std::strtoul(head.c_str() + dot + 1, nullptr, 10);
            if (text.size() > prec)
                text.resize(prec);
        }
        if (!left && text.size() < width)
            out.append(width - text.size(), C(' '));
        out += text;
        if (left && text.size() < width)
            out.append(width - text.size(), C(' '));
    }

    DWORD flags_;
    va_list* args_;
    // Slots already taken from the va_list, in order; insert n is at n - 1. Stays empty in array
    // mode.
    std::vector<ULONG_PTR> read_;
};

// Shared body of both exported functions: pick the source text, expand it, then deliver it. The
// caller's string wins when several source flags are set, and then id and lang are not looked at.
// Nothing is written to buffer before the whole text is ready, so a failure leaves it untouched.
template <class C>
DWORD format_message(DWORD flags, LPCVOID source, DWORD id, DWORD lang, C* buffer, DWORD size,
                     va_list* args) {
    try {
        std::basic_string<C> src;
        if (flags & FORMAT_MESSAGE_FROM_STRING) {
            if (!source) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            src = static_cast<const C*>(source);
        } else if (flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) {
            // Modules carry no message tables here: only the system table answers.
            const char* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? find_message(id) : nullptr;
            if (!text) {
                SetLastError(ERROR_MR_MID_NOT_FOUND);
                return 0;
            }
            // Tested after the lookup, so an unknown code reports a missing message whatever the
            // language is.
            if (!language_available(lang)) {
                SetLastError(ERROR_MUI_FILE_NOT_FOUND);
                return 0;
            }
            src = widen_ascii<C>(text);
            // Added before formatting, so the full width mask turns it into one trailing space.
            src += C('\r');
            src += C('\n');
        } else {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::basic_string<C> out;
        Formatter<C> f(flags, args);
        if (!f.run(src, out))
            return 0;
        // In allocating mode buffer is the address of the caller's pointer, so null is refused in
        // both modes.
        if (!buffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const size_t need = out.size() + 1;
        if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
            // Here size is a minimum: a text of 19 characters asked for with size 64 gets a block
            // of 64. The caller owns the block and frees it with LocalFree.
            size_t chars = std::max<size_t>(need, size);
            auto* mem = static_cast<C*>(LocalAlloc(LMEM_FIXED, chars * sizeof(C)));
            if (!mem) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return 0;
            }
            std::copy(out.begin(), out.end(), mem);
            mem[out.size()] = 0;
            *reinterpret_cast<C**>(buffer) = mem;
            return static_cast<DWORD>(out.size());
        }
        // need counts the NUL. Error 5 gives 17 characters and CR LF, 19 in all, so size 20
        // succeeds and returns 19, while size 19 fails.
        if (need > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::copy(out.begin(), out.end(), buffer);
        buffer[out.size()] = 0;
        return static_cast<DWORD>(out.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

} // namespace

// Our message table; printf-style inserts through snprintf.
WL_API DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                   LPSTR buffer, DWORD size, va_list* args) {
    return format_message<char>(flags, source, messageId, languageId, buffer, size, args);
}

// As FormatMessageA, in UTF-16.
WL_API DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                   LPWSTR buffer, DWORD size, va_list* args) {
    return format_message<WCHAR>(flags, source, messageId, languageId, buffer, size, args);
}

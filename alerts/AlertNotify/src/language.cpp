#include "language.h"

namespace alertnotify {
namespace {

constexpr uint16_t kEnglish = 1033;
// Index: the product language number; 10 and 23 are English like unlisted numbers.
constexpr uint16_t kLanguages[] = {3082, 1033, 2070, 1036, 1031, 1040, 1035, 1051, 1049,
                                   1053, 0,    1046, 2052, 1041, 1069, 1032, 1045, 1060,
                                   1043, 1026, 1028, 1029, 1038, 0,    1042};

struct Charset {
    unsigned number;
    const char* name;
};
constexpr Charset kCharsets[] = {{7, "iso-8859-2"},   {8, "windows-1251"},  {12, "gb18030"},
                                 {13, "iso-2022-jp"}, {15, "iso-8859-7"},   {16, "windows-1250"},
                                 {17, "iso-8859-2"},  {19, "windows-1251"}, {20, "gb18030"},
                                 {21, "iso-8859-2"},  {22, "iso-8859-2"},   {24, "iso-2022-kr"}};

} // namespace

uint16_t SelectAlertLanguage(unsigned number) {
    if (number < sizeof kLanguages / sizeof kLanguages[0] && kLanguages[number] != 0)
        return kLanguages[number];
    return kEnglish;
}

const char* SelectAlertCharset(unsigned number) {
    for (const Charset& c : kCharsets)
        if (c.number == number)
            return c.name;
    return "iso-8859-15";
}

} // namespace alertnotify

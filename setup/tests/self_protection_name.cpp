// The self-protection library's file name in the test programs, as SetupAid64.exe names it: every
// program that links the exemption defines it once.
#include "exemption.h"

extern const char kSelfProtectionLibrary[] = "KLTSHLD64.DLL";

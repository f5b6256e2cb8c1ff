// Option values as ScanCore_ConfigureAnalysis hands them over: ANSI texts and double-NUL text
// lists behind caller pointers, and the stored form of a list.
#pragma once

#include "core/text.h"

#include <cstdint>
#include <vector>

namespace scancore {

// A text is valid when readable with its NUL within the first 260 bytes (259 characters).
inline constexpr size_t kTextBytes = 260;

// The caller's text; false when the pointer is null, unreadable or the NUL comes too late.
bool ReadText(uintptr_t value, Text& out);
// The members of a caller's list up to its empty text; false when a member is not a valid
// text (an empty list, first byte NUL, is valid).
bool ReadList(uintptr_t value, std::vector<Text>& members);

// Stored form of a list: every member with its NUL, then the closing NUL.
Text JoinList(const std::vector<Text>& members);
std::vector<Text> SplitList(const Text& stored);
// What a subsystem receives of a stored list: never shorter than two bytes (an empty or
// never-set list reaches it as two NULs).
Text ListForSubsystem(const Text& stored);
// Each member converted from the ANSI code page to UTF-8 (or back).
std::vector<Text> MembersToUtf8(const std::vector<Text>& members);

// The display name of a list member's file moniker (ANSI): a member without a backslash is
// kept; otherwise "." components are dropped and ".." removes the component before it. False
// when the member cannot be made canonical: a ".." that climbs above the root of a rooted
// path, or a name that does not fit kTextBytes.
bool CanonicalMember(const Text& member, Text& out);

} // namespace scancore

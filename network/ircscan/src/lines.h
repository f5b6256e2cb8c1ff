// IRC line handling of one direction of a relayed connection: received bytes wait in a buffer
// until a line end arrives and are cut into lines of at most 511 characters; the client's lines
// are inspected for JOIN and NAMES; the lines of a pass are handed out in blocks of at most
// 3000 bytes. No socket here, so the parser stands alone (tests, fuzz target).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>

namespace ircscan {

constexpr size_t kReceiveBuffer = 41472;
constexpr size_t kMaxLine = 511;
constexpr size_t kMaxChannel = 29;
constexpr size_t kMaxPrefix = 50;
constexpr size_t kMaxBlock = 3000;

class LineDirection {
public:
    // Appends received bytes and cuts every complete line into the line list. False for a null
    // pointer or a negative length. Pending bytes without a line end that would overflow the
    // buffer: the first 511 go on as a line and the rest up to the next line end is dropped.
    bool Receive(const char* data, long length);

    std::list<std::string>& lines() { return lines_; }
    // The lines, each followed by CR LF, in one buffer kept from pass to pass.
    const std::string& Joined();
    size_t pending() const { return fill_; }

private:
    void Cut();

    char buffer_[kReceiveBuffer];
    size_t fill_ = 0;
    bool discarding_ = false; // dropping an overflowed line up to its end
    std::list<std::string> lines_;
    std::string joined_;
};

// Inspects the client's lines: when the last line that counts is a JOIN, appends
// "NAMES <channel>" so that the client gets the channel's names again.
void InspectClientLines(std::list<std::string>& lines);

// Calls `hand` with each block (lines with CR LF, at most 3000 bytes, zero-terminated).
void ForEachBlock(const std::list<std::string>& lines,
                  const std::function<void(const char* block, int length)>& hand);

} // namespace ircscan

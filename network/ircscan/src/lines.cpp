#include "lines.h"

#include <cstring>

namespace ircscan {
namespace {

bool StartsWithNoCase(const std::string& text, const char* word) {
    const size_t n = std::strlen(word);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i])
            return false;
    }
    return true;
}

// The first CR LF in [p, p + n), or null.
const char* FindCrLf(const char* p, size_t n) {
    for (const char* q = p; n >= 2;) {
        const void* cr = std::memchr(q, '\r', n - 1);
        if (!cr)
            return nullptr;
        const char* at = static_cast<const char*>(cr);
        if (at[1] == '\n')
            return at;
        n -= static_cast<size_t>(at + 1 - q);
        q = at + 1;
    }
    return nullptr;
}

} // namespace

// A line ends at the first CR LF of the pending bytes, else at the first LF. Each byte is
// looked at once for a CR LF: when none is pending, none appears by cutting at LFs.
void LineDirection::Cut() {
    size_t used = 0;
    const char* crlf = FindCrLf(buffer_, fill_);
    while (used < fill_) {
        const char* start = buffer_ + used;
        const char* end = crlf;
        size_t end_length = 2;
        if (!end) {
            end = static_cast<const char*>(std::memchr(start, '\n', fill_ - used));
            end_length = 1;
        }
        if (!end)
            break;
        const size_t length = static_cast<size_t>(end - start);
        lines_.emplace_back(start, length < kMaxLine ? length : kMaxLine);
        used += length + end_length;
        if (crlf)
            crlf = FindCrLf(buffer_ + used, fill_ - used);
    }
    std::memmove(buffer_, buffer_ + used, fill_ - used);
    fill_ -= used;
}

const std::string& LineDirection::Joined() {
    joined_.clear();
    for (const std::string& line : lines_) {
        joined_ += line;
        joined_ += "\r\n";
    }
    return joined_;
}

bool LineDirection::Receive(const char* data, long length) {
    if (!data || length < 0)
        return false;
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        if (discarding_) {
            const void* lf = std::memchr(data, '\n', left);
            if (!lf)
                return true;
            const size_t skip = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
            data += skip;
            left -= skip;
            discarding_ = false;
            continue;
        }
        const size_t room = kReceiveBuffer - fill_;
        const size_t take = left < room ? left : room;
        std::memcpy(buffer_ + fill_, data, take);
        fill_ += take;
        data += take;
        left -= take;
        Cut();
        if (fill_ == kReceiveBuffer) {
            // A full buffer without a line end: its first characters go on as a line. A CR at
            // the very end may still pair with an LF to come; that LF ends the dropped rest.
            lines_.emplace_back(buffer_, kMaxLine);
            fill_ = 0;
            discarding_ = true;
        }
    }
    return true;
}

void InspectClientLines(std::list<std::string>& lines) {
    std::string channel;
    bool names = false;
    for (const std::string& line : lines) {
        std::string command;
        if (!line.empty() && line[0] == ':') {
            const size_t blank = line.find(' ');
            if (blank != std::string::npos) {
                if (blank > kMaxPrefix)
                    continue; // a prefix over 50 characters: the line does not count
                command = line.substr(blank + 1, kMaxLine + 1);
            }
        } else {
            command = line.substr(0, kMaxLine);
        }
        channel.clear();
        names = false;
        if (StartsWithNoCase(command, "JOIN")) {
            size_t p = 4;
            while (p < command.size() && command[p] == ' ')
                ++p;
            const size_t stop = command.find(' ', p);
            std::string token =
                command.substr(p, stop == std::string::npos ? std::string::npos : stop - p);
            if (token.size() <= kMaxChannel) // a longer token is kept nowhere
                channel = token;
        } else if (StartsWithNoCase(command, "NAMES")) {
            names = true;
        }
    }
    if (!channel.empty() && !names) {
        std::string inject = "NAMES " + channel;
        if (inject.size() > kMaxLine)
            inject.resize(kMaxLine);
        lines.push_back(inject);
    }
}

void ForEachBlock(const std::list<std::string>& lines,
                  const std::function<void(const char* block, int length)>& hand) {
    if (lines.empty())
        return;
    std::string block;
    block.reserve(kMaxBlock + 1);
    for (const std::string& line : lines) {
        if (line.size() + block.size() + 2 > kMaxBlock) {
            hand(block.c_str(), static_cast<int>(block.size()));
            block.clear();
        }
        block += line;
        block += "\r\n";
    }
    hand(block.c_str(), static_cast<int>(block.size()));
}

} // namespace ircscan

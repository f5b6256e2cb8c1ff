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

// End of the next line in [p, p + n): the first CR LF, else the first LF. Sets `end_length`.
const char* FindLineEnd(const char* p, size_t n, size_t& end_length) {
    for (size_t i = 0; i + 1 < n; ++i)
        if (p[i] == '\r' && p[i + 1] == '\n') {
            end_length = 2;
            return p + i;
        }
    if (const void* lf = std::memchr(p, '\n', n)) {
        end_length = 1;
        return static_cast<const char*>(lf);
    }
    return nullptr;
}

} // namespace

void LineDirection::Cut() {
    size_t used = 0;
    while (used < fill_) {
        size_t end_length = 0;
        const char* start = buffer_ + used;
        const char* end = FindLineEnd(start, fill_ - used, end_length);
        if (!end)
            break;
        const size_t length = static_cast<size_t>(end - start);
        lines_.emplace_back(start, length < kMaxLine ? length : kMaxLine);
        used += length + end_length;
    }
    std::memmove(buffer_, buffer_ + used, fill_ - used);
    fill_ -= used;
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

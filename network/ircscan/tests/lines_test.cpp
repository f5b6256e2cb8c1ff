// IRC line handling: cutting received bytes into lines, the JOIN/NAMES inspection and blocks.
#include "lines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ircscan {
namespace {

// Feeds the chunks in order to one LineDirection, so a line may span several of them, and reports
// the bytes still waiting for a line end through pending.
std::vector<std::string> Cut(const std::vector<std::string>& chunks, size_t* pending = nullptr) {
    auto side = std::make_unique<LineDirection>();
    for (const std::string& c : chunks)
        EXPECT_TRUE(side->Receive(c.data(), static_cast<long>(c.size())));
    if (pending)
        *pending = side->pending();
    return {side->lines().begin(), side->lines().end()};
}

TEST(IrcLines, CutsAtLineEnds) {
    const std::string l600(600, 'x');
    // Up to the last CR LF only CR LF cuts; behind it a LF alone does. So "a\nb\r\nc\nd\ne" gives
    // "a\nb", then "c" and "d", and the "e" waits as 1 byte. Likewise "PRIV" and "MSG x" leave 4 +
    // 5 = 9 bytes waiting.
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        size_t pending;
    } cases[] = {
        {"CR LF", {"PING a\r\n"}, {"PING a"}, 0},
        {"LF alone", {"PING a\nPING b\n"}, {"PING a", "PING b"}, 0},
        {"bare CR stays in the line", {"a\rb\r\n"}, {"a\rb"}, 0},
        {"LF before a pending CR LF stays inside", {"a\nb\r\n"}, {"a\nb"}, 0},
        {"empty line", {"\r\n"}, {""}, 0},
        {"LF lines after the last CR LF", {"a\nb\r\nc\nd\ne"}, {"a\nb", "c", "d"}, 1},
        {"CR LF after a CR", {"a\r\r\nb\rc\n"}, {"a\r", "b\rc"}, 0},
        {"partial line waits", {"PRIV", "MSG x"}, {}, 9},
        {"partial line completed later", {"PRIV", "MSG x\r", "\n"}, {"PRIVMSG x"}, 0},
        {"600 characters cut at 511", {l600 + "\r\n"}, {std::string(511, 'x')}, 0},
    };
    for (const Case& c : cases) {
        // 99 is no expected count, so a Cut that left it unset would show.
        size_t pending = 99;
        EXPECT_EQ(Cut(c.chunks, &pending), c.lines) << c.what;
        EXPECT_EQ(pending, c.pending) << c.what;
    }
}

TEST(IrcLines, OverflowWithoutLineEndKeepsFirstCharacters) {
    std::string flood(kReceiveBuffer + 100, 'y');
    // The different first byte shows that the start of the flood is kept: the line is A plus 510
    // y, 511 characters, without a z from the second chunk. NEXT shows that cutting goes on
    // normally afterwards.
    flood[0] = 'A';
    size_t pending = 0;
    const auto lines = Cut({flood, std::string(50, 'z') + "\r\nNEXT\r\n"}, &pending);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "A" + std::string(510, 'y'));
    EXPECT_EQ(lines[1], "NEXT");
    EXPECT_EQ(pending, 0u);
}

TEST(IrcLines, RefusesNullAndNegative) {
    auto side = std::make_unique<LineDirection>();
    EXPECT_FALSE(side->Receive(nullptr, 5));
    EXPECT_FALSE(side->Receive("x", -1));
    EXPECT_TRUE(side->Receive("x", 0));
}

TEST(IrcLines, JoinInjectsNames) {
    // The table holds only a pointer to this text, so it needs a variable that outlives the loop.
    // The token is # plus 28 letters, 29 characters.
    const std::string kept = "NAMES #" + std::string(28, 'c');
    const std::string long_prefix = ":" + std::string(50, 'p') + " PRIVMSG #c :hi";
    // A later line cancels the injection, even one with nothing but a prefix; the line whose
    // prefix is 51 characters long does not. Letter case and extra blanks are accepted, and the
    // key after the channels is dropped.
    struct Case {
        std::vector<std::string> lines;
        const char* injected; // null: nothing injected
    } cases[] = {
        {{"JOIN #chan"}, "NAMES #chan"},
        {{"join   #chan"}, "NAMES #chan"},
        {{"JOIN #a,#b key"}, "NAMES #a,#b"},
        {{":nick!u@h JOIN #c"}, "NAMES #c"},
        {{"JOIN #t", "PRIVMSG #t :hi"}, nullptr},
        {{"JOIN #t", "NAMES #t"}, nullptr},
        {{"JOIN #t", ":server.example"}, nullptr},
        {{"JOIN #t", long_prefix}, "NAMES #t"},
        // A channel token of 29 characters is kept, a longer one is kept nowhere.
        {{"JOIN #" + std::string(28, 'c')}, kept.c_str()},
        {{"JOIN #" + std::string(29, 'c')}, nullptr},
        {{"JOIN"}, nullptr},
    };
    for (const Case& c : cases) {
        // InspectClientLines adds to the list in place, so it gets a copy and c.lines keeps the
        // count to compare with.
        std::list<std::string> lines(c.lines.begin(), c.lines.end());
        InspectClientLines(lines);
        if (c.injected) {
            ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.lines.front();
            EXPECT_EQ(lines.back(), c.injected);
        } else {
            EXPECT_EQ(lines.size(), c.lines.size()) << c.lines.front();
        }
    }
}

TEST(IrcLines, BlocksStayWithin3000Bytes) {
    std::list<std::string> lines;
    for (int i = 0; i < 10; ++i)
        lines.push_back(std::string(500, char('a' + i)));
    std::vector<std::string> blocks;
    ForEachBlock(lines, [&](const char* b, int n) {
        // The terminating NUL lies just past the counted length n.
        EXPECT_EQ(b[n], 0);
        blocks.emplace_back(b, n);
    });
    // 5 lines of 502 bytes fit (2510); the sixth would make 3012.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].size(), 5u * 502);
    EXPECT_EQ(blocks[1].size(), 5u * 502);
    EXPECT_EQ(blocks[0].substr(500, 2), "\r\n");
    int calls = 0;
    ForEachBlock({}, [&](const char*, int) { ++calls; });
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace ircscan

// The anti-malware context's callbacks and the connection's information operations: the host
// value, the stream operations that have no stream to act on, the valid flag's answers, and
// the walks and reads reaching the engine access layer with the plug-in's values.
#include "connection.h"
#include "plugins.h"
#include "stream_callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace ircscan {
namespace {

using W = intptr_t;

// Holds a connection, a filter on it and a filled context, built anew for each test. The
// connection is declared before the filter because members are constructed in that order and the
// filter keeps a reference to it.
class IrcCallbacks : public ::testing::Test {
public:
    void SetUp() override {
        // A value other than 0 tells the host-value callbacks' real answer from the 0 they give
        // for a null filter.
        connection_.host_value = 0x5150;
        std::memset(&context_, 0, sizeof context_);
        FillStreamCallbacks(context_);
    }
    // The signature is derived from the argument types, so they must match the slot's function
    // exactly. That is why the tests write W{1} instead of 1, which would be passed as an int.
    template <class... A> W Call(int index, A... args) {
        using Fn = W (*)(A...);
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(context_.stream[index]))(args...);
    }
    IrcConnection connection_;
    DataFilter filter_{connection_, "PING a\r\n", 8, kDirectionToServer};
    ContextoPluginAMW context_;
};

TEST_F(IrcCallbacks, HostValueAndMissingStream) {
    void* f = &filter_;
    EXPECT_EQ(Call(0, f, W{1}, W{2}, W{3}), 0x5150);
    EXPECT_EQ(Call(1, f, W{1}), 0x5150);
    // The cast is needed: a bare nullptr would be deduced as its own type instead of void*.
    EXPECT_EQ(Call(0, static_cast<void*>(nullptr), W{1}, W{2}, W{3}), 0);
    EXPECT_EQ(Call(1, static_cast<void*>(nullptr), W{1}), 0);
    EXPECT_EQ(Call(2, W{1}, W{2}), 0);
    // No stream: nothing is opened as a virtual file, nothing closed.
    EXPECT_EQ(Call(3, f, W{1}, W{2}, W{3}), 0);
    EXPECT_EQ(Call(4, f, W{1}, W{2}), 0);
    EXPECT_EQ(Call(5, f, W{1}, W{2}), 0);
    char text[8] = "x";
    EXPECT_EQ(context_.text(f, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(context_.text(nullptr, text, sizeof text), -1);
    EXPECT_EQ(context_.text(f, text, 0), -1);
    EXPECT_EQ(*context_.status, 0u);
    // Both flags are raised first, so the checks below can tell a refused close, which leaves the
    // client side open, from one that ends both sides.
    connection_.client_open = connection_.server_open = true;
    EXPECT_EQ(context_.stream_close(nullptr), -1);
    EXPECT_TRUE(connection_.client_open);
    EXPECT_EQ(context_.stream_close(f), 0);
    EXPECT_FALSE(connection_.client_open);
    EXPECT_FALSE(connection_.server_open);
}

TEST_F(IrcCallbacks, ValidFlagAndEngineAnswers) {
    // Flag 0: no engine call; flag 1 with a null engine context: the layer's own refusal (3, a
    // bad argument, where the export answers a code; -1 or no handle where it does not).
    int found = 7;
    struct Case {
        const char* what;
        W unset;
        W set;
        // Slots with the same parameter list share a branch, since Call builds the signature from
        // the arguments. The engine is 0 throughout, and small numbers stand in for handles and
        // addresses, so the cases rest on the engine layer refusing before it uses them.
        W result(IrcCallbacks& t, int index, W valid, int* out) const {
            switch (index) {
            case 6:
            case 9:
                return t.Call(index, valid, W{0}, W{1}, W{2}, out);
            case 7:
            case 10:
                return t.Call(index, valid, W{0}, W{1}, W{0}, out);
            case 8:
            case 11:
            case 13:
                return t.Call(index, valid, W{0}, W{1});
            case 12:
                return t.Call(index, valid);
            case 14:
            case 16:
                return t.Call(index, valid, W{0}, W{1}, W{2}, W{3});
            default:
                return t.Call(index, valid, W{0}, W{1}, W{2}, W{3}, W{4});
            }
        }
    } cases[] = {
        {"6 first MIME", 0, 0},   {"7 next MIME", 0, 0},      {"8 close MIME", 0, 3},
        {"9 first packed", 0, 0}, {"10 next packed", 0, 0},   {"11 close packed", 0, 3},
        {"12 valid flag", -1, 0}, {"13 file length", -1, -1}, {"14 seek", -1, 3},
        {"15 read", -1, -1},      {"16 information", -1, 3},  {"17 MIME read", -1, 3},
    };
    // The row's place gives the slot: row 0 is slot 6 and row 11 is slot 17, so the table has to
    // stay in slot order.
    for (int i = 0; i < 12; ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.result(*this, 6 + i, 0, &found), c.unset) << c.what;
        EXPECT_EQ(c.result(*this, 6 + i, 1, &found), c.set) << c.what;
    }
    EXPECT_EQ(found, 0); // the walks found nothing usable
    // The table's row for slot 17 passes item 2 and takes the MIME read; this call takes the
    // information-text branch, which is expected to refuse with the same 3.
    EXPECT_EQ(Call(17, W{1}, W{0}, W{1}, W{kStreamTextItem}, W{3}, W{4}), 3);
}

TEST(IrcConnectionInfo, InformationOperationsAnswerEmpty) {
    // Two line buffers of 41472 bytes each make the object larger than 80 KB, so it is put on the
    // heap.
    auto c = std::make_unique<IrcConnection>();
    Connection& base = *c;
    int integer = 5;
    for (auto op :
         {&Connection::InfoInteger7, &Connection::InfoInteger8, &Connection::InfoInteger9,
          &Connection::InfoInteger10, &Connection::InfoInteger11, &Connection::InfoInteger12}) {
        // Set again for each operation, so that a 0 left by the one before cannot pass for this
        // one's answer.
        integer = 5;
        EXPECT_EQ((base.*op)(&integer), 0);
        EXPECT_EQ(integer, 0);
        EXPECT_EQ((base.*op)(nullptr), 0);
    }
    for (auto op : {&Connection::InfoText13, &Connection::InfoText14, &Connection::InfoText15,
                    &Connection::InfoText16, &Connection::InfoText17, &Connection::InfoText18}) {
        char text[4] = "abc";
        EXPECT_EQ((base.*op)(text, sizeof text), 0);
        EXPECT_STREQ(text, "");
        char untouched[4] = "abc";
        // With size 0 there is no room even for the terminator, so the text has to stay as it was.
        EXPECT_EQ((base.*op)(untouched, 0), 0);
        EXPECT_STREQ(untouched, "abc");
    }
    for (auto op :
         {&Connection::InfoRecord19, &Connection::InfoRecord20, &Connection::InfoRecord21}) {
        ConnectionRecord r;
        // Filling the record with a nonzero byte shows that all 48 bytes are cleared, not just the
        // first ones.
        std::memset(&r, 0xAB, sizeof r);
        EXPECT_EQ((base.*op)(&r), 0);
        for (uint8_t b : r.bytes)
            ASSERT_EQ(b, 0);
    }
    for (auto op :
         {&Connection::Info22, &Connection::Info23, &Connection::Info24, &Connection::Info25})
        EXPECT_EQ((base.*op)(), 0);
}

} // namespace
} // namespace ircscan

// KvPeer's console: its messages' prefix and escapes, and a status line erased before other text.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tools/kvpeer/format/Console.h"

namespace kv::test {
namespace {

using namespace kvpeer;

// A status line of `width` columns while `width` is not 0.
class FakeStatus : public StatusLine {
  public:
    bool statusShown() const noexcept override { return width != 0; }
    std::string statusEraser() override {
        const std::string eraser = width == 0 ? "" : "<erase " + std::to_string(width) + ">";
        width = 0;
        return eraser;
    }
    std::size_t width = 0;
};

TEST(Console, MessagesArePrefixedAndMadeSafeForATerminal) {
    std::ostringstream out;
    std::ostringstream err;
    Console console(out, err);
    console.say("cannot read a\x1b[2Jb");
    console.warn("two tasks share the id x\n");
    console.errorLine("as it is\t");
    console.print("[1] a\n");
    EXPECT_EQ(err.str(),
              "KvPeer: cannot read a\\x1b[2Jb\n"
              "KvPeer: warning: two tasks share the id x\\x0a\n"
              "as it is\t\n");
    EXPECT_EQ(out.str(), "[1] a\n");
}

TEST(Console, AStatusLineIsErasedBeforeOutputAndEndedBeforeAnErrorLine) {
    std::ostringstream out;
    std::ostringstream err;
    Console console(out, err);
    FakeStatus status;
    {
        const StatusOnConsole minded(console, status);
        status.width = 12;
        console.errorLine("first");
        console.print("summary\n");
        // Erased by now: neither is needed again.
        console.print("more\n");
        console.errorLine("second");
        status.width = 5;
    }
    // No longer minded.
    console.print("after\n");
    console.errorLine("third");
    EXPECT_EQ(out.str(), "<erase 12>summary\nmore\nafter\n");
    EXPECT_EQ(err.str(), "\nfirst\nsecond\nthird\n");
}

}  // namespace
}  // namespace kv::test

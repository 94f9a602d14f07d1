// Which ids cannot be file names on Windows, so that KvPeer warns before their output is lost;
// output read only through the folder kept open from before the run; a report's name looked at
// again when the report is moved into place.

#include <gtest/gtest.h>
#include <windows.h>

#include <boost/filesystem/operations.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/TestSupport.h"
#include "tools/kvpeer/reports/AsideFile.h"
#include "tools/kvpeer/system/FileRules.h"

namespace kv::test {
namespace {

TEST(FileNameRules, NamesWindowsCannotHoldAreSaidWhy) {
    struct Case {
        std::string name;
        const char* problem;  // nullptr: a name Windows holds
    };
    const Case cases[] = {
        {"build.out.txt", nullptr},
        {"caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.txt", nullptr},
        {"CONSOLE.txt", nullptr},
        {"COM0.txt", nullptr},
        {"a*b.txt", "it holds the character '*'"},
        {"what?.txt", "it holds the character '?'"},
        {"a<b", "it holds the character '<'"},
        {"a|b", "it holds the character '|'"},
        {"say\"hi\"", "it holds the character '\"'"},
        {"c:d", "it holds the character ':'"},
        {"a\\b", "it holds the character '\\'"},
        {"a/b", "it holds the character '/'"},
        {"tab\there", "it holds a control character"},
        {"CON", "it is a reserved device name"},
        {"con.txt", "it is a reserved device name"},
        {"Nul.out.txt", "it is a reserved device name"},
        {"COM1.log", "it is a reserved device name"},
        {"lpt9", "it is a reserved device name"},
        {"trailing.", "it ends with a dot or a blank, which Windows drops"},
        {"trailing ", "it ends with a dot or a blank, which Windows drops"},
        {std::string(255, 'a'), nullptr},
        {std::string(256, 'a'), "it is 256 UTF-16 units long, more than 255"},
        // Four bytes of UTF-8, two UTF-16 units each: 128 emoji are 256 units.
        {[] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         "it is 256 UTF-16 units long, more than 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = kvpeer::fileNameProblem(c.name);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_EQ(*problem, c.problem);
        }
    }
}

// Only a file with a single link is read, and never from a folder that took the kept one's
// place: while KvPeer holds it the folder cannot be moved, or where it could be, its old path is
// not looked into.
TEST(OutputFolderRead, OnlyTheKeptFoldersOwnSingleLinkedFilesAreRead) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "out" / "mine.txt", "mine\n");
    writeFile(dir / "secret", "secret\n");
    ASSERT_NE(CreateHardLinkW((dir / "out" / "hard.txt").wstring().c_str(),
                              (dir / "secret").wstring().c_str(), nullptr),
              0);
    const kvpeer::OutputFolder folder(dir / "out");
    const kvpeer::OutputTail mine = folder.readTail(dir / "out" / "mine.txt", 1024);
    ASSERT_TRUE(mine.tail) << mine.whyNot;
    EXPECT_EQ(mine.tail->text, "mine\n");
    const kvpeer::OutputTail hard = folder.readTail(dir / "out" / "hard.txt", 1024);
    EXPECT_FALSE(hard.tail);
    EXPECT_EQ(hard.whyNot, "it is a hard link, so the file may be another's");

    const bool moved =
        MoveFileW((dir / "out").wstring().c_str(), (dir / "moved").wstring().c_str()) != 0;
    if (moved) {
        fs::create_directory(dir / "out");
        writeFile(dir / "out" / "mine.txt", "secret\n");
    }
    const kvpeer::OutputTail after = folder.readTail(dir / "out" / "mine.txt", 1024);
    if (after.tail) {
        EXPECT_EQ(after.tail->text, "mine\n");
    } else {
        EXPECT_TRUE(moved);
        EXPECT_EQ(after.whyNot, "the output folder was moved or removed during the run");
    }
}

bool anyReport(std::string_view head) { return head.rfind("report", 0) == 0; }

// A file of another kind that appeared at the name while the report was written is kept; the
// report goes beside it, and the failure says where.
TEST(AsideFileCommit, WhatAppearedAtTheNameIsKept) {
    TempDir dir;
    const fs::path target = dir / "r.json";
    kvpeer::AsideFile file(target, "JSON file", anyReport);
    file.write("report 1\n");
    writeFile(target, "notes\n");
    try {
        file.commit();
        ADD_FAILURE() << "the commit replaced what appeared";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(contains(e.what(),
                             "changed during the run: it holds something else than a "
                             "JSON file and is not replaced; the report is at "))
            << e.what();
        EXPECT_TRUE(contains(e.what(), "r.kvpeer.json")) << e.what();
    }
    EXPECT_EQ(readFile(target), "notes\n");
    EXPECT_EQ(readFile(dir / "r.kvpeer.json"), "report 1\n");

    // A report of the kind that appeared is replaced.
    fs::remove(target);
    kvpeer::AsideFile again(target, "JSON file", anyReport);
    again.write("report 2\n");
    writeFile(target, "report 0\n");
    again.commit();
    EXPECT_EQ(readFile(target), "report 2\n");
}

}  // namespace
}  // namespace kv::test

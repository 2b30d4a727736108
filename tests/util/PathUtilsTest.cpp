#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "util/PathUtils.h"

namespace pagora {
namespace {

TEST(PathUtils, FileNameWithoutExt) {
    struct Case {
        const char* path;
        bool keepExt;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/a.b.c", false, "a.b"},
        {"/x/a.b.c", true, "a.b.c"},
        {"/home/u/scan.2023.pdf", false, "scan.2023"},
        {"/x/dir/", false, ""}, // a folder name has no file name
        {"/x/dir/", true, ""},
        {"/x/.hidden", false, ""}, // the only dot starts the name
        {"/x/.hidden", true, ".hidden"},
        {"report.pdf", false, "report"}, // no folder at all
        {"/x/noext", false, "noext"},
        {"/x/a.", false, "a"},
        {"/x/a..b", false, "a."},
        {"/x.y/noext", false, "noext"}, // a dot in the folder is not an extension
        {"/x/  spaced name.pdf  ", false, "spaced name"},
        {"/x/  spaced name.pdf  ", true, "spaced name.pdf"},
        {"/x/a\\b.pdf", false, "a\\b"},     // a backslash is part of the name
        {"/x/c:name.pdf", false, "c:name"}, // so is a colon
        {"/文档/中文 文件.PDF", true, "中文 文件.PDF"},
        {"/文档/中文 文件.PDF", false, "中文 文件"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("path \"") + c.path + "\" keepExt " + (c.keepExt ? "1" : "0"));
        EXPECT_EQ(FileNameWithoutExt(c.path, c.keepExt), c.expected);
    }
}

TEST(PathUtils, FileExtension) {
    struct Case {
        const char* path;
        bool withDot;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/A.TXT", true, ".txt"},
        {"/x/A.TXT", false, "txt"},
        {"X.PDF", true, ".pdf"},
        {"/x/noext", true, ""},
        {"/x/noext", false, ""},
        {"/x.y/noext", true, ""}, // the folder's dot does not count
        {"/x/a.tar.GZ", true, ".gz"},
        {"/x/a.", true, "."},
        {"/x/a.", false, ""},
        {"/x/.Bashrc", false, "bashrc"},
        {"/x/a.PDF  ", true, ".pdf"}, // blanks around the name are trimmed
        {"/x/a\\b.Png", true, ".png"},
        {"/x/文件.TxT", true, ".txt"},
        {"/x/a.ÄB", true, ".Äb"}, // only ASCII is lower-cased; UTF-8 stays intact
        {"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("path \"") + c.path + "\" withDot " + (c.withDot ? "1" : "0"));
        EXPECT_EQ(FileExtension(c.path, c.withDot), c.expected);
    }
}

TEST(PathUtils, FileFolder) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/y/a.txt", "/x/y/"},
        {"rel/a.txt", "rel/"},
        {"/a.txt", "/"},
        {"/x/y/", "/x/y/"},
        {"a.txt", ""}, // a bare file name has no folder
        {"", ""},
        {"x\\y\\a.txt", ""}, // backslashes do not separate folders
        {"c:a.txt", ""},     // nor does a colon
        {"/x/c:/a.txt", "/x/c:/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("path \"") + c.path + "\"");
        EXPECT_EQ(FileFolder(c.path), c.expected);
    }
}

TEST(PathUtils, LastPos) {
    struct Case {
        const char* sub;
        const char* s;
        int start;
        int expected;
    };
    const Case cases[] = {
        {".", "a.b.c", -1, 4},     {".", "a.b.c", 3, 2}, // the dot at 4 starts after Start
        {".", "a.b.c", 2, 2},                            // an occurrence at Start itself counts
        {".", "a.b.c", 1, 0},      {".", "a.b.c", 0, 0},
        {".", "abc", -1, 0},       {"abcdef", "abc", -1, 0}, // Sub longer than S
        {"x", "", -1, 0},          {"abc", "abc", -1, 1},
        {"B", "abAB", -1, 4}, // without regard to case
        {"ab", "xxAB", -1, 3},     {"Ab", "ABab", -1, 3},
        {"ab", "abab", 100, 3}, // Start beyond the end is lowered
        {"ab", "abab", 2, 1},      {"ab", "abab", 3, 3},
        {"中", "中文中文", -1, 7}, // byte positions of UTF-8 text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("LastPos(\"") + c.sub + "\", \"" + c.s + "\", " +
                     std::to_string(c.start) + ")");
        EXPECT_EQ(LastPos(c.sub, c.s, c.start), c.expected);
    }
}

TEST(PathUtils, ReplaceString) {
    struct Case {
        const char* s;
        const char* oldText;
        const char* newText;
        int flags;
        const char* expected;
    };
    const Case cases[] = {
        {"a/b/c", "/", "\\", rfReplaceAll, "a\\b\\c"},
        {"a/b/c", "/", "\\", 0, "a\\b/c"},
        {"aXbxc", "x", "-", rfReplaceAll, "aXb-c"}, // case counts by default
        {"aXbxc", "x", "-", rfIgnoreCase, "a-bxc"},
        {"aXbxc", "x", "-", rfReplaceAll | rfIgnoreCase, "a-b-c"},
        {"Ab/cD/eF", "/", "_", rfReplaceAll | rfIgnoreCase, "Ab_cD_eF"}, // the rest keeps its case
        {"xAbCy", "abc", "-", rfIgnoreCase, "x-y"},
        {"aaa", "aa", "b", rfReplaceAll, "ba"},     // goes on after each match
        {"aaa", "a", "aa", rfReplaceAll, "aaaaaa"}, // New is not searched again
        {"abc", "", "x", rfReplaceAll, "abc"},      // empty Old matches nothing
        {"", "a", "b", rfReplaceAll, ""},
        {"abc", "d", "x", rfReplaceAll, "abc"},
        {"Hello", "HELLO", "", rfIgnoreCase, ""},
        {"中文abc中文", "中文", "x", rfReplaceAll, "xabcx"},
        {"abcabc", "abc", "", rfReplaceAll, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("ReplaceString(\"") + c.s + "\", \"" + c.oldText + "\", \"" +
                     c.newText + "\", " + std::to_string(c.flags) + ")");
        EXPECT_EQ(ReplaceString(c.s, c.oldText, c.newText, c.flags), c.expected);
    }
}

TEST(PathUtils, ReplaceAllIgnoresCaseAndReplacesEvery) {
    EXPECT_EQ(ReplaceAll("PathPATHpath", "path", "x"), "xxx");
    EXPECT_EQ(ReplaceAll("A.b.C", ".", ""), "AbC");
}

TEST(PathUtils, TrimRemovesBlanksAndControlsAtBothEnds) {
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim("中文 "), "中文");
}

TEST(PathUtils, AppFolderIsTheFolderOfTheRunningProgram) {
    const std::string folder = AppFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder.find("//"), std::string::npos);
    const std::string program = folder + FileNameWithoutExt(AppFileName(), true);
    EXPECT_TRUE(std::filesystem::equivalent(program, "/proc/self/exe")) << program;
}

} // namespace
} // namespace pagora

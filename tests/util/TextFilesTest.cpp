/*
 * Checks the folder and text-file helpers against a real file system: making a folder with its
 * parents and optionally emptying it, deleting a tree without following links, naming and making
 * the per-process temp folder, and writing text in three encodings. Each failure is checked twice,
 * once as a false result with a message and once as a raised EUtilError, whose text adds the
 * folder on a second line when there is one. Each TextFilesTest gets its own folder from mkdtemp,
 * and TearDown clears any message pump a test set. Tests that need a folder nobody can delete use
 * one under /proc and skip when it is absent.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestFiles.h"
#include "util/PathUtils.h"
#include "util/TextFiles.h"
#include "util/UtilError.h"

namespace fs = std::filesystem;

namespace pagora {
namespace {

using namespace std::string_literals;

// Writes in binary and replaces any existing content. The default content is one byte.
void MakeFile(const std::string& name, const std::string& bytes = "x") {
    std::ofstream(name, std::ios::binary) << bytes;
}

// A fresh folder of its own for each test, removed afterwards; Dir() ends with
// "/". The message pump is reset after each test.
class TextFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X's in place, which is why pattern.data() is passed, and
        // creates the folder. It returns null on failure, and the ASSERT then ends the test.
        std::string pattern = (fs::temp_directory_path() / "pagora-util-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern + "/";
    }
    void TearDown() override {
        SetMessagePump({});
        std::error_code ec;
        // dir_ ends with "/", so parent_path gives the folder itself, not its parent. The
        // error_code form keeps TearDown from throwing.
        fs::remove_all(fs::path(dir_).parent_path(), ec);
    }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
};

// A folder that exists and that nobody, root included, can delete.
const char* const kUndeletableFolder = "/proc/self/fdinfo";

// ---- CreateFolderChecked ---------------------------------------------------

TEST_F(TextFilesTest, CreateFolderCheckedFailures) {
    // A plain file, so no folder can be made at it or beneath it.
    MakeFile(Dir() + "plain.txt");
    struct Case {
        std::string folder;
        const char* firstLine;
        // The raised text adds the folder on a second line only for names that are not blank.
        bool folderInRaisedText;
    };
    const Case cases[] = {
        {"", "目录为空!", false},
        {" \t ", "目录为空!", false},
        // A file stands where a parent folder would have to be made.
        {Dir() + "plain.txt/sub", "目录不能被建立!", true},
        {Dir() + "plain.txt", "目录不能被建立!", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("folder \"" + c.folder + "\"");
        // The message is preset so the test shows that the call overwrites it.
        std::string message = "left over";
        // The third argument is Overwrite. With false as the fourth, the call returns false
        // instead of raising.
        EXPECT_FALSE(CreateFolderChecked(c.folder, message, false, false));
        EXPECT_EQ(message, c.firstLine);

        message = "left over";
        try {
            CreateFolderChecked(c.folder, message, false, true);
            ADD_FAILURE() << "no error raised";
        } catch (const EUtilError& e) {
            const std::string expected =
                c.folderInRaisedText ? std::string(c.firstLine) + "\n" + c.folder : c.firstLine;
            EXPECT_EQ(e.what(), expected);
        }
        // The message is set even when the call raises.
        EXPECT_EQ(message, c.firstLine);
    }
}

TEST_F(TextFilesTest, CreateFolderCheckedMakesMissingParentsOfATrimmedName) {
    std::string message = "left over";
    // The blanks around the name are trimmed, all three missing levels are made in one call, and
    // success empties the message.
    EXPECT_TRUE(CreateFolderChecked("  " + Dir() + "a/b/c/  ", message, false, true));
    EXPECT_EQ(message, "");
    EXPECT_TRUE(fs::is_directory(Dir() + "a/b/c"));
}

TEST_F(TextFilesTest, CreateFolderCheckedOverwriteEmptiesAnExistingFolder) {
    const std::string folder = Dir() + "out/";
    fs::create_directories(folder + "sub");
    MakeFile(folder + "keep.txt");
    MakeFile(folder + "sub/inner.txt");
    std::string message;

    // Without Overwrite, an existing folder with content is accepted and left as it is.
    ASSERT_TRUE(CreateFolderChecked(folder, message, false, true));
    EXPECT_TRUE(fs::exists(folder + "keep.txt")) << "without Overwrite the contents stay";
    EXPECT_TRUE(fs::exists(folder + "sub/inner.txt"));

    ASSERT_TRUE(CreateFolderChecked(folder, message, true, true));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder)) << "with Overwrite the folder is made again empty";
}

TEST_F(TextFilesTest, CreateFolderCheckedOverwriteOfAnUndeletableFolder) {
    if (!fs::is_directory(kUndeletableFolder))
        GTEST_SKIP() << kUndeletableFolder << " is missing (no /proc)";
    std::string message;
    // Overwrite fails on a folder that cannot be emptied. The message then holds only the first
    // line, and the raised text adds the folder on a second line.
    EXPECT_FALSE(CreateFolderChecked(kUndeletableFolder, message, true, false));
    EXPECT_EQ(message, "目录已存在,不能被覆盖!");
    try {
        CreateFolderChecked(kUndeletableFolder, message, true, true);
        ADD_FAILURE() << "no error raised";
    } catch (const EUtilError& e) {
        EXPECT_EQ(e.what(), "目录已存在,不能被覆盖!\n"s + kUndeletableFolder);
    }
}

TEST_F(TextFilesTest, FolderOperationsPumpMessages) {
    int pumped = 0;
    // The pump is counted. Each folder operation must call it at least once.
    SetMessagePump([&pumped] { ++pumped; });
    std::string message;
    ASSERT_TRUE(CreateFolderChecked(Dir() + "p/q", message, false, true));
    EXPECT_GE(pumped, 1) << "CreateFolderChecked";
    pumped = 0;
    ASSERT_TRUE(DeleteFolderTree(Dir() + "p", true, false));
    EXPECT_GE(pumped, 1) << "DeleteFolderTree";

    // An empty function removes the pump.
    SetMessagePump({});
    pumped = 0;
    ASSERT_TRUE(CreateFolderChecked(Dir() + "r", message, false, true));
    EXPECT_EQ(pumped, 0) << "a removed pump is not called";
}

// ---- DeleteFolderTree ------------------------------------------------------

TEST_F(TextFilesTest, DeleteFolderTreeRemovesEverythingUnderEveryNameForm) {
    // Each % becomes the folder's name, giving the name plain, with a trailing slash, between
    // blanks, and with a doubled slash.
    const char* const forms[] = {"%", "%/", "  %/  ", "%//"};
    int n = 0;
    for (const char* form : forms) {
        // Each name form gets its own tree, tree0 to tree3.
        const std::string folder = Dir() + "tree" + std::to_string(n++);
        fs::create_directories(folder + "/sub/deeper");
        fs::create_directories(folder + "/empty");
        MakeFile(folder + "/a.txt");
        // The hidden file and the empty folder show that removal is not limited to visible files
        // or to folders with content.
        MakeFile(folder + "/.hidden");
        MakeFile(folder + "/sub/deeper/b.bin");
        const std::string name = ReplaceString(form, "%", folder, rfReplaceAll);
        SCOPED_TRACE("name \"" + name + "\"");
        EXPECT_TRUE(DeleteFolderTree(name, true, false));
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(TextFilesTest, DeleteFolderTreeLeavesTheTargetsOfLinksAlone) {
    fs::create_directories(Dir() + "outside");
    MakeFile(Dir() + "outside/precious.txt");
    fs::create_directories(Dir() + "tree");
    // One link sits inside a tree and one stands alone; both point at the folder that holds
    // precious.txt.
    fs::create_directory_symlink(Dir() + "outside", Dir() + "tree/link");
    fs::create_directory_symlink(Dir() + "outside", Dir() + "folderlink");

    EXPECT_TRUE(DeleteFolderTree(Dir() + "tree", true, true));
    EXPECT_FALSE(fs::exists(Dir() + "tree"));
    // Given a link to a folder, the link goes and the folder it names stays.
    EXPECT_TRUE(DeleteFolderTree(Dir() + "folderlink/", true, false));
    // symlink_status looks at the link itself; fs::exists alone would follow it to the folder it
    // points at.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dir() + "folderlink")));
    EXPECT_TRUE(fs::exists(Dir() + "outside/precious.txt"));
}

TEST_F(TextFilesTest, DeleteFolderTreeOfNoFolderIsTrue) {
    MakeFile(Dir() + "plain.txt");
    // Blank names, missing folders and a plain file all give true, with both values of the second
    // argument.
    const std::string names[] = {"", "   ", Dir() + "missing", Dir() + "missing/deeper/",
                                 Dir() + "plain.txt"};
    for (const std::string& name : names) {
        SCOPED_TRACE("name \"" + name + "\"");
        EXPECT_TRUE(DeleteFolderTree(name, true, false));
        EXPECT_TRUE(DeleteFolderTree(name, false, false));
    }
    EXPECT_TRUE(fs::exists(Dir() + "plain.txt")) << "a file is not a folder to delete";
}

TEST_F(TextFilesTest, DeleteFolderTreeThatFails) {
    if (!fs::is_directory(kUndeletableFolder))
        GTEST_SKIP() << kUndeletableFolder << " is missing (no /proc)";
    // With false as the second argument, the failure is returned as false; with true, it is
    // raised.
    EXPECT_FALSE(DeleteFolderTree(kUndeletableFolder, false, false));
    try {
        DeleteFolderTree(kUndeletableFolder, true, false);
        ADD_FAILURE() << "no error raised";
    } catch (const EUtilError& e) {
        // The raised name carries a "/" appended to the name given.
        EXPECT_EQ(e.what(), "路径删除失败!\n"s + kUndeletableFolder + "/");
    }
}

// ---- TempFolder and the module ---------------------------------------------

class TempFolderTest : public ::testing::Test {
protected:
    // The temp folder is removed without raising, so each test starts without one.
    void TearDown() override { DeleteFolderTree(TempFolder(false), false, false); }
};

TEST_F(TempFolderTest, NameHoldsProgramAndProcess) {
    const std::string root = TempFolder(false);
    // The name is built from the temp folder, "temp_", the program's name without its extension,
    // "-", the process id and "/", e.g. temp_tests-1234/ for program "tests" with id 1234.
    const std::string expectedStart = (fs::temp_directory_path() / "temp_").string() +
                                      FileNameWithoutExt(AppFileName(), false) + "-";
    // rfind from position 0 checks that root starts with expectedStart.
    EXPECT_EQ(root.rfind(expectedStart, 0), 0u) << root;
    EXPECT_EQ(root.substr(expectedStart.size()), std::to_string(::getpid()) + "/");
    EXPECT_FALSE(fs::exists(root)) << "made only on request";

    // A sub-name is trimmed and given one trailing slash. A blank sub-name gives the root itself.
    EXPECT_EQ(TempFolder(false, "  pages "), root + "pages/");
    EXPECT_EQ(TempFolder(false, "pages/"), root + "pages/");
    EXPECT_EQ(TempFolder(false, "   "), root);
}

TEST_F(TempFolderTest, CreateMakesTheFolderWithItsParents) {
    // true makes the folder, with the root and a on the way.
    const std::string folder = TempFolder(true, "a/b");
    EXPECT_EQ(folder, TempFolder(false) + "a/b/");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(TempFolder(true, "a/b"), folder) << "an existing folder is fine";
}

TEST_F(TempFolderTest, CreateFailureNamesTheFolder) {
    // The root is made first so a plain file can be put in it where the folder x would need its
    // parent.
    TempFolder(true);
    MakeFile(TempFolder(false) + "blocker");
    // The name is taken before the failing call, to compare it with the raised text.
    const std::string folder = TempFolder(false, "blocker/x");
    try {
        TempFolder(true, "blocker/x");
        ADD_FAILURE() << "no error raised";
    } catch (const EUtilError& e) {
        EXPECT_EQ(e.what(), "文件夹创建失败!\n" + folder);
    }
}

TEST_F(TempFolderTest, ShutdownDeletesTheFolderAndDropsThePump) {
    // Shutdown must delete the root with everything in it and drop the pump set after init.
    UtilModuleInit();
    const std::string root = TempFolder(false);
    MakeFile(TempFolder(true, "sub") + "file.txt");
    int pumped = 0;
    SetMessagePump([&pumped] { ++pumped; });

    UtilModuleShutdown();
    EXPECT_FALSE(fs::exists(root));
    std::string message;
    // This call makes the root again, with "again" in it, which the second shutdown then has to
    // remove.
    ASSERT_TRUE(CreateFolderChecked(TempFolder(false, "again"), message, false, true));
    EXPECT_EQ(pumped, 0);

    UtilModuleShutdown(); // a second shut-down, with the folder there again, is harmless
    EXPECT_FALSE(fs::exists(root));
}

// ---- WriteTextFile ---------------------------------------------------------

TEST_F(TextFilesTest, WriteTextFileBytesPerEncoding) {
    const std::string gbkChinese = "\xD6\xD0\xCE\xC4"; // 中文
    struct Case {
        const char* name;
        int encoding;
        std::string text;
        std::string expected;
    };
    // Encoding 0 passes the bytes through unchanged, including a NUL that the s suffix keeps
    // inside the string. Encodings 1 and 2 write a leading mark even for empty text, and an
    // invalid input byte becomes a replacement character rather than an error.
    const Case cases[] = {
        {"ANSI empty", 0, "", ""},
        {"ANSI bytes unchanged", 0, "a\r\n" + gbkChinese + "\x80\0z"s,
         "a\r\n" + gbkChinese + "\x80\0z"s},
        {"UTF-8 empty is the mark alone", 1, "", "\xEF\xBB\xBF"},
        {"UTF-8 from GBK", 1, "A" + gbkChinese + "\x80",
         "\xEF\xBB\xBF"
         "A\xE4\xB8\xAD\xE6\x96\x87\xE2\x82\xAC"},
        {"UTF-8 invalid GBK byte", 1, "a\xFF",
         "\xEF\xBB\xBF"
         "a\xEF\xBF\xBD"},
        {"UTF-16 empty is the mark alone", 2, "", "\xFF\xFE"},
        {"UTF-16 from GBK", 2, "A" + gbkChinese,
         "\xFF\xFE"
         "A\0\x2D\x4E\x87\x65"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Dir() + "out.txt";
        // The older, longer content shows that the file is cut down and replaced, not appended to.
        MakeFile(file, "an older and longer content that must go"); // replaced, not appended
        WriteTextFile(c.text, file, c.encoding);
        EXPECT_EQ(pagora::test::FileText(file), c.expected);
    }
}

TEST_F(TextFilesTest, WriteTextFileMakesTheMissingFolder) {
    const std::string file = Dir() + "new/deeper/page.txt";
    WriteTextFile("text", file, 0);
    EXPECT_EQ(pagora::test::FileText(file), "text");
}

TEST_F(TextFilesTest, WriteTextFileUnknownEncodingMakesOnlyTheFolder) {
    // Encodings 3 and -1 are unknown. Adding 10 gives the folder names enc13 and enc9.
    for (const int encoding : {3, -1}) {
        SCOPED_TRACE(encoding);
        const std::string folder = Dir() + "enc" + std::to_string(encoding + 10) + "/";
        WriteTextFile("text", folder + "page.txt", encoding);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_FALSE(fs::exists(folder + "page.txt"));
    }
}

TEST_F(TextFilesTest, WriteTextFileWithoutFolderRaisesEmptyFolder) {
    const std::string name = "pagora-util-no-folder-" + std::to_string(::getpid()) + ".txt";
    try {
        WriteTextFile("text", name, 0);
        ADD_FAILURE() << "no error raised";
    } catch (const EUtilError& e) {
        EXPECT_STREQ(e.what(), "目录为空!");
    }
    EXPECT_FALSE(fs::exists(name));
}

TEST_F(TextFilesTest, WriteTextFileThatCannotBeCreatedRaisesWithThePath) {
    // A folder stands where the file should go.
    const std::string file = Dir() + "taken";
    // A folder stands at the file's path, so creating the file fails for every encoding.
    fs::create_directories(file);
    for (const int encoding : {0, 1, 2}) {
        SCOPED_TRACE(encoding);
        try {
            WriteTextFile("text", file, encoding);
            ADD_FAILURE() << "no error raised";
        } catch (const EUtilError& e) {
            const std::string what = e.what();
            const std::string start = "Cannot create file \"" + file + "\". ";
            EXPECT_EQ(what.rfind(start, 0), 0u) << what;
            EXPECT_GT(what.size(), start.size()) << "the system's reason follows";
        }
    }
}

} // namespace
} // namespace pagora

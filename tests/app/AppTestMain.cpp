// Entry of the window tests: a QApplication on the offscreen platform, with
// the settings and runtime folders in a scratch folder of this process.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>

#include <gtest/gtest.h>
#include <unistd.h>

#include "AppTestSupport.h"

namespace pagora::test {
namespace {

// Set once by main before any test runs. ScratchFolder builds every test folder under it, so all
// of a run's files sit in one tree that main removes at the end.
std::filesystem::path g_scratch;

} // namespace

// The folder is removed before it is made again, so a test always starts in an empty folder, even
// if a test of the same name left files behind.
std::filesystem::path ScratchFolder(const std::string& name) {
    const std::filesystem::path folder = g_scratch / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// The trunc mode replaces any earlier content. A failed open or write is recorded with
// ADD_FAILURE, which fails the test but lets it go on.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

} // namespace pagora::test

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // The platform has to be chosen before the QApplication below is made.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The process id in the name keeps test runs that happen at the same time apart.
    pagora::test::g_scratch =
        fs::temp_directory_path() / ("pagora-app-tests-" + std::to_string(::getpid()));
    fs::remove_all(pagora::test::g_scratch);
    fs::create_directories(pagora::test::g_scratch / "config");
    fs::create_directories(pagora::test::g_scratch / "runtime");
    // The runtime folder is restricted to the owner (mode 0700), because Qt complains about a
    // runtime folder that others can read.
    fs::permissions(pagora::test::g_scratch / "runtime", fs::perms::owner_all);
    qputenv("XDG_CONFIG_HOME", (pagora::test::g_scratch / "config").string().c_str());
    qputenv("XDG_RUNTIME_DIR", (pagora::test::g_scratch / "runtime").string().c_str());

    int status = 0;
    {
        // The application lives in an inner scope, so it is destroyed before its settings and
        // runtime folders are deleted.
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    // The error_code overload of remove_all does not throw, so a failed cleanup cannot change the
    // tests' exit status.
    std::error_code ignored;
    fs::remove_all(pagora::test::g_scratch, ignored);
    return status;
}

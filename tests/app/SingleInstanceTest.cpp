// One Pagora per user: the lock itself, and the program started twice.
#include <filesystem>
#include <optional>
#include <string>

#include <QProcess>

#include <gtest/gtest.h>
#include <unistd.h>

#include "AppTestSupport.h"
#include "app/SingleInstance.h"

namespace pagora {
namespace {

using TResult = TInstanceLock::TResult;

// Sets an environment variable for the life of the object.
class TEnvScope {
public:
    TEnvScope(const char* name, const char* value) : name_(name) {
        if (qEnvironmentVariableIsSet(name))
            old_ = qgetenv(name);
        if (value != nullptr)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~TEnvScope() {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

TEST(InstanceLock, OnlyOneHolderAtATime) {
    const auto runtime = test::ScratchFolder("lock-one");
    TEnvScope env("XDG_RUNTIME_DIR", runtime.c_str());
    std::optional<TInstanceLock> first(std::in_place);
    EXPECT_EQ(first->Acquire(), TResult::Acquired);
    EXPECT_EQ(first->Acquire(), TResult::Acquired); // asking again keeps it
    TInstanceLock second;
    EXPECT_EQ(second.Acquire(), TResult::HeldElsewhere);
    EXPECT_FALSE(second.Held());
    first.reset(); // the holder ends; its file stays behind
    EXPECT_TRUE(std::filesystem::exists(runtime / "qxsoft_rastoratext.lock"));
    EXPECT_EQ(second.Acquire(), TResult::Acquired);
}

TEST(InstanceLock, TheLockFileLiesInTheRuntimeFolder) {
    const std::string uid = std::to_string(::getuid());
    const struct {
        const char* runtime; // nullptr: unset
        const char* tmp;
        std::string path;
    } cases[] = {
        {"/run/user/77", "/var/tmp", "/run/user/77/qxsoft_rastoratext.lock"},
        {nullptr, "/var/tmp", "/var/tmp/qxsoft_rastoratext-" + uid + ".lock"},
        {"", nullptr, "/tmp/qxsoft_rastoratext-" + uid + ".lock"},
        {"relative", "also-relative", "/tmp/qxsoft_rastoratext-" + uid + ".lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TEnvScope runtime("XDG_RUNTIME_DIR", c.runtime);
        TEnvScope tmp("TMPDIR", c.tmp);
        EXPECT_EQ(TInstanceLock::LockPath(), c.path);
    }
}

TEST(InstanceLock, AnUnusableLockFileLetsTheProgramStart) {
    const auto runtime = test::ScratchFolder("lock-unusable");
    const struct {
        std::filesystem::path folder;
        const char* what;
    } cases[] = {{runtime / "missing", "a runtime folder that does not exist"},
                 {runtime / "dir", "a folder where the lock file should be"}};
    std::filesystem::create_directories(runtime / "dir" / "qxsoft_rastoratext.lock");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TEnvScope env("XDG_RUNTIME_DIR", c.folder.c_str());
        TInstanceLock lock;
        EXPECT_EQ(lock.Acquire(), TResult::Unavailable);
        EXPECT_FALSE(lock.Held());
    }
}

// ---- the program -----------------------------------------------------------

class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = test::ScratchFolder("program-runtime");
        config_ = test::ScratchFolder("program-config");
    }

    std::unique_ptr<QProcess> Launch() {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(test::ProgramEnvironment(runtime_, config_));
        process->start(PAGORA_APP_PATH, {});
        EXPECT_TRUE(process->waitForStarted(30000));
        return process;
    }

    // True once some process holds the lock (our own probe cannot take it).
    bool LockTaken() {
        TEnvScope env("XDG_RUNTIME_DIR", runtime_.c_str());
        TInstanceLock probe;
        return probe.Acquire() == TResult::HeldElsewhere;
    }

    static void Stop(QProcess& process) {
        process.kill();
        process.waitForFinished(30000);
    }

    std::filesystem::path runtime_;
    std::filesystem::path config_;
};

TEST_F(ProgramStart, ASecondStartEndsQuietlyAndACrashedHolderDoesNotBlock) {
    auto first = Launch();
    ASSERT_TRUE(test::WaitUntil([&] { return LockTaken(); }, 60000));

    auto second = Launch();
    ASSERT_TRUE(second->waitForFinished(60000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(second->readAllStandardOutput().isEmpty());
    EXPECT_TRUE(second->readAllStandardError().isEmpty());
    EXPECT_EQ(first->state(), QProcess::Running); // the first is unaffected

    // The first dies without any clean-up; its lock file stays behind.
    first->kill();
    ASSERT_TRUE(first->waitForFinished(30000));
    ASSERT_TRUE(std::filesystem::exists(runtime_ / "qxsoft_rastoratext.lock"));

    auto third = Launch();
    ASSERT_TRUE(test::WaitUntil([&] { return LockTaken(); }, 60000));
    EXPECT_EQ(third->state(), QProcess::Running);
    // And the third is now the one instance.
    auto fourth = Launch();
    ASSERT_TRUE(fourth->waitForFinished(60000));
    EXPECT_EQ(fourth->exitCode(), 0);
    EXPECT_EQ(third->state(), QProcess::Running);
    Stop(*third);
}

} // namespace
} // namespace pagora

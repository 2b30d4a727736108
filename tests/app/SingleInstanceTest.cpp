// One Pagora per user: the lock itself, the channel a second start hands
// its file over, and the program started twice.
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <unistd.h>

#include "AppTestSupport.h"
#include "TestPaths.h"
#include "app/IniFile.h"
#include "app/InstanceChannel.h"
#include "app/SingleInstance.h"
#include "app/main.h"

namespace pagora {
namespace {

using TResult = TInstanceLock::TResult;

// Sets an environment variable for the life of the object.
class TEnvScope {
public:
    // The earlier value is kept only if the variable was set; a nullptr value unsets the variable.
    TEnvScope(const char* name, const char* value) : name_(name) {
        if (qEnvironmentVariableIsSet(name))
            old_ = qgetenv(name);
        if (value != nullptr)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    // Puts back the earlier value, or unsets the variable if it had none.
    ~TEnvScope() {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name string must outlive the object; the tests pass
    // literals.
    const char* name_;
    // Empty means the variable was unset, which is distinct from a variable set to an empty value.
    std::optional<QByteArray> old_;
};

// first is held in an optional so it can be destroyed partway through the test.
TEST(InstanceLock, OnlyOneHolderAtATime) {
    const auto runtime = test::ScratchFolder("lock-one");
    TEnvScope env("XDG_RUNTIME_DIR", runtime.c_str());
    std::optional<TInstanceLock> first(std::in_place);
    EXPECT_EQ(first->Acquire(), TResult::Acquired);
    // A second Acquire by the holder still reports Acquired.
    EXPECT_EQ(first->Acquire(), TResult::Acquired); // asking again keeps it
    TInstanceLock second;
    EXPECT_EQ(second.Acquire(), TResult::HeldElsewhere);
    EXPECT_FALSE(second.Held());
    // The lock goes with its holder, but the file does not; the next Acquire succeeds anyway, so
    // the file's existence alone never blocks.
    first.reset(); // the holder ends; its file stays behind
    EXPECT_TRUE(std::filesystem::exists(runtime / "qxsoft_rastoratext.lock"));
    EXPECT_EQ(second.Acquire(), TResult::Acquired);
}

// The lock is in XDG_RUNTIME_DIR when that is an absolute path. Otherwise it is in TMPDIR, or in
// /tmp when TMPDIR is unset or relative, with the user id added to the name. An empty runtime
// value counts as unusable.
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

// A missing runtime folder, or a folder where the lock file should be, gives Unavailable rather
// than HeldElsewhere, and the lock is not held.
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

// What the running window hears from a client on another thread.
struct THeard {
    // What the client function returned.
    bool Answered = false;
    // The first argument of each OpenRequested signal, in order.
    QList<QString> Files;
};

// The server listens on this thread while the client runs on another. After the join,
// processEvents lets any pending socket events on the server emit their signals before the spy is
// read. The server is destroyed on return, so each case gets a fresh one on the same path.
THeard HandOver(const QString& socketPath, const std::function<bool()>& client) {
    TInstanceServer server;
    EXPECT_TRUE(server.Listen(socketPath));
    QSignalSpy spy(&server, &TInstanceServer::OpenRequested);
    THeard heard;
    bool done = false;
    std::thread thread([&] {
        heard.Answered = client();
        done = true;
    });
    EXPECT_TRUE(test::WaitUntil([&] { return done; }, 10000));
    thread.join();
    QCoreApplication::processEvents();
    for (const QList<QVariant>& signal : spy)
        heard.Files.append(signal.at(0).toString());
    return heard;
}

TEST(InstanceChannel, HandsOverAbsolutePathsAndRefusesAnythingElse) {
    const QString socket = QString::fromStdString((test::ScratchFolder("channel") / "s").string());
    // Builds a raw client that writes bytes as given and reports true only if the server answers
    // the line "ok\n".
    const auto send = [&](const QByteArray& raw) {
        return [&socket, raw] {
            QLocalSocket client;
            client.connectToServer(socket);
            if (!client.waitForConnected(3000))
                return false;
            client.write(raw);
            client.waitForBytesWritten(3000);
            while (!client.canReadLine())
                if (!client.waitForReadyRead(1000))
                    return false;
            return client.readLine() == "ok\n";
        };
    };
    const struct {
        const char* Name;
        std::function<bool()> Client;
        bool Answered;
        QList<QString> Files;
    } cases[] = {
        {"a file",
         [&] { return HandOverToRunningInstance(QStringLiteral("/d/报告 1.pdf"), 3000, socket); },
         true,
         {QStringLiteral("/d/报告 1.pdf")}},
        {"only to the front",
         [&] { return HandOverToRunningInstance(QString(), 3000, socket); },
         true,
         {QString()}},
        {"a relative name is answered, not opened", send("pagora-open report.pdf\n"), true, {}},
        {"another program's message", send("GET / HTTP/1.0\n"), false, {}},
        {"a line longer than any message",
         send(QByteArray("pagora-open /") + QByteArray(TInstanceServer::kMaxMessage + 10, 'a')),
         false,
         {}},
        {"a name with a line break cannot be sent",
         [&] { return HandOverToRunningInstance(QStringLiteral("/a\nb.pdf"), 3000, socket); },
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const THeard heard = HandOver(socket, c.Client);
        EXPECT_EQ(heard.Answered, c.Answered);
        EXPECT_EQ(heard.Files, c.Files);
    }
}

// The socket has the lock file's folder and stem, with ".socket" in place of ".lock".
TEST(InstanceChannel, TheSocketLiesBesideTheLockFile) {
    const auto runtime = test::ScratchFolder("channel-runtime");
    TEnvScope env("XDG_RUNTIME_DIR", runtime.c_str());
    EXPECT_EQ(TInstanceServer::SocketPath().toStdString(),
              (runtime / "qxsoft_rastoratext.socket").string());
}

// Each test gets its own runtime and config folders, so the lock, the socket and the settings of
// the started program stay inside them.
class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = test::ScratchFolder("program-runtime");
        config_ = test::ScratchFolder("program-config");
    }

    // The returned process is owned by the caller; a failure to start is recorded but the process
    // is still returned.
    std::unique_ptr<QProcess> Launch(const QStringList& arguments = {}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(test::ProgramEnvironment(runtime_, config_));
        process->start(PAGORA_APP_PATH, arguments);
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

    // The last file the running window opened, from its recent files.
    QString LastOpened() const {
        const TIniFile ini(
            QString::fromStdString((config_ / kSettingsFile.toStdString()).string()));
        return ini.ReadString(kRecentSection, QStringLiteral("File1"), QString());
    }

    std::filesystem::path runtime_;
    std::filesystem::path config_;
};

TEST_F(ProgramStart, AFileArgumentOpensAndASecondStartHandsItsFileToTheWindow) {
    const auto scratch = test::ScratchFolder("program-files");
    const std::filesystem::path sample = test::kSamplesDir / "sample.pdf";
    std::filesystem::copy_file(sample, scratch / "copy.pdf");
    const QString first = QString::fromStdString(sample.string());
    auto window = Launch({first});
    // The first start names the file by absolute path, as the test runs it.
    ASSERT_TRUE(test::WaitUntil([&] { return LastOpened() == first; }, 60000));

    // A second start names a file relative to its own folder.
    auto second = std::make_unique<QProcess>();
    second->setProcessEnvironment(test::ProgramEnvironment(runtime_, config_));
    second->setWorkingDirectory(QString::fromStdString(scratch.string()));
    second->start(PAGORA_APP_PATH, {QStringLiteral("copy.pdf")});
    ASSERT_TRUE(second->waitForFinished(60000));
    EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();
    const QString copy = QString::fromStdString((scratch / "copy.pdf").string());
    // The second start has exited with 0 and the first window is still running with the copy open.
    EXPECT_TRUE(test::WaitUntil([&] { return LastOpened() == copy; }, 60000));
    EXPECT_EQ(window->state(), QProcess::Running);
    Stop(*window);
}

TEST_F(ProgramStart, HelpVersionAndWrongArguments) {
    const struct {
        QStringList Arguments;
        int Status;
        const char* Out;
        // An empty expected string is found in any output, so "" means that stream is not checked.
        const char* Err;
    } cases[] = {
        {{QStringLiteral("--help")}, 0, "Usage: pagora [FILE.pdf]", ""},
        {{QStringLiteral("--version")}, 0, "ver:1.54", ""},
        {{QStringLiteral("--version")}, 0, "  MuPDF 1.", ""},
        {{QStringLiteral("--version")}, 0, "  libpng 1.6", ""},
        {{QStringLiteral("--frobnicate")}, 2, "", "unexpected argument \"--frobnicate\""},
        {{QStringLiteral("a.pdf"), QStringLiteral("b.pdf")},
         2,
         "",
         "unexpected argument \"b.pdf\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Arguments.join(QLatin1Char(' ')).toStdString());
        auto run = Launch(c.Arguments);
        ASSERT_TRUE(run->waitForFinished(30000));
        EXPECT_EQ(run->exitCode(), c.Status);
        EXPECT_NE(run->readAllStandardOutput().toStdString().find(c.Out), std::string::npos);
        EXPECT_NE(run->readAllStandardError().toStdString().find(c.Err), std::string::npos);
    }
    // None of these runs left the lock taken.
    EXPECT_FALSE(LockTaken()); // none of them started a window
}

// The lock, not the file, decides: a second start exits 0 with no output, while a file left by a
// killed holder does not stop the third start from becoming the one instance.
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

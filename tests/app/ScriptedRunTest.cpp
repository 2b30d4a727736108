// Scripted runs of the program (PAGORA_OPEN_FILE, PAGORA_SCREENSHOT): they end
// by themselves, with a picture of the document or with the reason there is
// none on standard error.
#include <filesystem>
#include <string>

#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "PdfBuilder.h"
#include "TestPaths.h"

namespace pagora {
namespace {

namespace fs = std::filesystem;

TEST(ScriptedRun, EndsWithAPictureOrSaysWhyThereIsNone) {
    const fs::path dir = test::ScratchFolder("scripted-run");
    test::WriteFile(dir / "notes.pdf", "These are notes, not a PDF document.\n");
    // Page 2 is far beyond the size a page may be rendered at.
    test::WriteFile(
        dir / "huge-page-2.pdf",
        test::PagesPdf({"/MediaBox [0 0 612 792]", "/MediaBox [0 0 14400 14400] /UserUnit 10"}));
    const struct {
        const char* what;
        fs::path file;
        int status;
        const char* error; // on standard error; nullptr: a picture instead
    } cases[] = {
        {"a document", test::kSamplesDir / "sample.pdf", 0, nullptr},
        {"a file that is no PDF", dir / "notes.pdf", 2, "打开pdf文件失败!"},
        {"a file that is not there", dir / "missing.pdf", 2, "打开pdf文件失败!"},
        {"a page that cannot be rendered", dir / "huge-page-2.pdf", 2, "第2页太大"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path picture = dir / "shot.png";
        fs::remove(picture);
        QProcess run;
        QProcessEnvironment env =
            test::ProgramEnvironment(test::ScratchFolder("scripted-runtime"), dir / "config");
        env.insert("PAGORA_OPEN_FILE", QString::fromStdString(c.file.string()));
        env.insert("PAGORA_SCREENSHOT", QString::fromStdString(picture.string()));
        run.setProcessEnvironment(env);
        run.start(PAGORA_APP_PATH, {});
        ASSERT_TRUE(run.waitForStarted(30000));
        // A run that waits for someone to close a message box never ends.
        if (!run.waitForFinished(120000)) {
            run.kill();
            run.waitForFinished(30000);
            ADD_FAILURE() << "the run did not end by itself";
            continue;
        }
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), c.status);
        const QString errors = QString::fromUtf8(run.readAllStandardError());
        if (c.error == nullptr) {
            const QImage shot(QString::fromStdString(picture.string()), "PNG");
            EXPECT_FALSE(shot.isNull());
            EXPECT_FALSE(errors.contains(QStringLiteral("pagora:"))) << errors.toStdString();
        } else {
            EXPECT_FALSE(fs::exists(picture));
            const QString line = QStringLiteral("pagora: ") +
                                 QString::fromStdString(c.file.string()) + QStringLiteral(": ") +
                                 QString::fromUtf8(c.error);
            EXPECT_TRUE(errors.contains(line)) << errors.toStdString();
        }
    }
}

} // namespace
} // namespace pagora

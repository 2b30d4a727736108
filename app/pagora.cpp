// Pagora's program entry: one instance per user, then the main window.
//
//   pagora [FILE.pdf]     opens the file once the window is placed; when
//                         Pagora already runs, hands the file to its window
//                         (which comes to the front) and ends with status 0
//   pagora --help | --version
//
// For scripted runs (screenshots,
// demonstrations) two environment variables drive it:
//   PAGORA_OPEN_FILE=<file.pdf>  once the window is placed, opens the file as
//                                if it had been chosen in the open dialog;
//   PAGORA_SCREENSHOT=<out.png>  after that (or after placement when no file
//                                is given), saves a picture of the screen
//                                (of the window where the screen cannot be
//                                read) and closes the window.
// A screenshot run never waits for a person: it shows no dialog or message
// box. A message or error that the window would show goes to standard error
// instead, and the run then ends without a picture. Exit status: 0 when the
// picture was saved, 1 when it could not be saved, 2 when the document could
// not be shown.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include "app/Dialogs.h"
#include "app/InstanceChannel.h"
#include "app/SingleInstance.h"
#include "app/about.h"
#include "app/main.h"
#include "fileio/SafeFile.h"
#include "util/TextFiles.h"

namespace {

// Answers the window's dialogs in a scripted run: the first open dialog with
// the file to open. In an unattended run every other dialog is cancelled and
// every message is written to standard error and counted; otherwise they go
// to the dialogs that were in place.
class TScriptedRun final : public pagora::TDialogs {
public:
    TScriptedRun(pagora::TDialogs& next, QString file, bool unattended)
        : next_(next), file_(std::move(file)), unattended_(unattended) {}

    // Messages and errors reported in an unattended run.
    int Reported() const { return reported_; }

    bool ExecuteFileDialog(pagora::TFileDialog& dialog, QWidget* owner) override {
        if (!used_ && !file_.isEmpty() && dialog.Kind() == pagora::TFileDialog::TKind::Open) {
            used_ = true;
            dialog.SetFileName(file_);
            return true;
        }
        return unattended_ ? false : next_.ExecuteFileDialog(dialog, owner);
    }
    QString ChooseFolder(const QString& title, const QString& initialFolder,
                         QWidget* owner) override {
        return unattended_ ? QString() : next_.ChooseFolder(title, initialFolder, owner);
    }
    void MessageBox(QWidget* owner, const QString& text, const QString& caption) override {
        if (unattended_)
            Report(text);
        else
            next_.MessageBox(owner, text, caption);
    }
    void ErrorBox(QWidget* owner, const QString& text) override {
        if (unattended_)
            Report(text);
        else
            next_.ErrorBox(owner, text);
    }
    int ExecModal(QDialog& dialog) override {
        return unattended_ ? QDialog::Rejected : next_.ExecModal(dialog);
    }

private:
    void Report(const QString& text) {
        ++reported_;
        const QString where = file_.isEmpty() ? QString() : file_ + QStringLiteral(": ");
        std::fprintf(stderr, "pagora: %s%s\n", where.toUtf8().constData(),
                     text.toUtf8().constData());
    }

    pagora::TDialogs& next_;
    QString file_;
    bool unattended_;
    bool used_ = false;
    int reported_ = 0;
};

bool SaveScreenshot(QWidget& window, const QString& path) {
    QPixmap shot;
    if (QScreen* screen = window.screen())
        shot = screen->grabWindow(0);
    if (shot.isNull())
        shot = window.grab();
    return shot.save(path, "PNG");
}

} // namespace

// A window ended by a signal (a logout's SIGTERM, Ctrl+C in its terminal)
// takes the temporary files of the writes in progress with it; the signal
// then does what it would have done.
extern "C" void OnEndingSignal(int signal) {
    pagora::RemovePendingFiles();
    std::signal(signal, SIG_DFL);
    std::raise(signal); // delivered when the handler returns
}

static void InstallSignalHandlers() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, OnEndingSignal);
    // A file-size limit makes a save fail with its message, not end the window.
    std::signal(SIGXFSZ, SIG_IGN);
}

constexpr char kUsage[] =
    "Usage: pagora [FILE.pdf]\n"
    "Opens FILE.pdf in Pagora's window; when Pagora already runs, its\n"
    "window opens the file. pagora-cli does the same jobs without a window.\n";

// The file named on the command line (made absolute), "" for none; nothing
// when the program is to end at once with `status` (--help, --version, a
// wrong argument).
std::optional<QString> FileArgument(int argc, char** argv, int& status) {
    QString file;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)) {
            std::fputs(kUsage, stdout);
            status = 0;
            return std::nullopt;
        } else if (options && std::strcmp(arg, "--version") == 0) {
            std::printf("%s\n", pagora::kProgramCaption.toUtf8().constData());
            std::fputs(pagora::LibraryVersionsText().toUtf8().constData(), stdout);
            status = 0;
            return std::nullopt;
        } else if ((options && arg[0] == '-' && arg[1] != '\0') || !file.isEmpty()) {
            std::fprintf(stderr, "pagora: unexpected argument \"%s\"\n%s", arg, kUsage);
            status = 2;
            return std::nullopt;
        } else {
            // A file manager may pass a file:// address.
            const QString name = QFile::decodeName(arg);
            const QUrl url(name);
            file = QFileInfo(url.isLocalFile() ? url.toLocalFile() : name).absoluteFilePath();
        }
    }
    return file;
}

int main(int argc, char* argv[]) {
    InstallSignalHandlers();
    int status = 0;
    const std::optional<QString> fileArgument = FileArgument(argc, argv, status);
    if (!fileArgument)
        return status;
    pagora::TUtilModule utilModule;

    pagora::TInstanceLock instance;
    if (instance.Acquire() == pagora::TInstanceLock::TResult::HeldElsewhere) {
        // Another Pagora runs: it opens the file (or only comes to the front).
        QCoreApplication handOver(argc, argv);
        if (!pagora::HandOverToRunningInstance(*fileArgument) && !fileArgument->isEmpty()) {
            std::fprintf(stderr, "pagora: the running Pagora did not answer; \"%s\" not opened\n",
                         fileArgument->toUtf8().constData());
            return 1;
        }
        return 0;
    }

    QApplication app(argc, argv);
    pagora::InstallQtTranslations();
    pagora::SetMessagePump([] { QCoreApplication::processEvents(); });
    {
        pagora::TForm1 form;
        pagora::TInstanceServer server;
        if (instance.Held() && server.Listen())
            QObject::connect(&server, &pagora::TInstanceServer::OpenRequested, &form,
                             &pagora::TForm1::OpenFile);

        const QString environmentFile = qEnvironmentVariable("PAGORA_OPEN_FILE");
        const QString openFile = environmentFile.isEmpty() ? *fileArgument : environmentFile;
        const QString screenshot = qEnvironmentVariable("PAGORA_SCREENSHOT");
        TScriptedRun scripted(pagora::Dialogs(), openFile, !screenshot.isEmpty());
        if (!openFile.isEmpty() || !screenshot.isEmpty())
            pagora::SetDialogs(&scripted);

        form.show();
        if (!openFile.isEmpty() || !screenshot.isEmpty()) {
            // After the window's placement (its timer's first tick).
            QTimer::singleShot(200, &form, [&] {
                if (!openFile.isEmpty())
                    form.N2Click();
                if (screenshot.isEmpty())
                    return;
                if (scripted.Reported() > 0) {
                    status = 2;
                    form.close();
                    return;
                }
                QTimer::singleShot(500, &form, [&] {
                    if (!SaveScreenshot(form, screenshot))
                        status = 1;
                    form.close();
                });
            });
        }
        app.exec();
        pagora::SetDialogs(nullptr);
    }
    pagora::SetMessagePump({});
    return status;
}

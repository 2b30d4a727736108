// Pagora's program entry: one instance per user, then the main window.
//
// The program takes no command line. For scripted runs (screenshots,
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

#include <QApplication>
#include <QDialog>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "app/Dialogs.h"
#include "app/SingleInstance.h"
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

int main(int argc, char* argv[]) {
    InstallSignalHandlers();
    pagora::TUtilModule utilModule;

    pagora::TInstanceLock instance;
    if (instance.Acquire() == pagora::TInstanceLock::TResult::HeldElsewhere)
        return 0; // another Pagora runs: end quietly

    QApplication app(argc, argv);
    pagora::SetMessagePump([] { QCoreApplication::processEvents(); });
    int status = 0;
    {
        pagora::TForm1 form;

        const QString openFile = qEnvironmentVariable("PAGORA_OPEN_FILE");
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

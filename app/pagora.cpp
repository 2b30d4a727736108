// Pagora's program entry: one instance per user, then the main window.
//
// The program takes no command line. For scripted runs (screenshots,
// demonstrations) two environment variables drive it:
//   PAGORA_OPEN_FILE=<file.pdf>  once the window is placed, opens the file as
//                                if it had been chosen in the open dialog;
//   PAGORA_SCREENSHOT=<out.png>  after that (or after placement when no file
//                                is given), saves a picture of the screen
//                                (of the window where the screen cannot be
//                                read) and closes the window; the exit
//                                status is 1 when the picture cannot be saved.
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "app/Dialogs.h"
#include "app/SingleInstance.h"
#include "app/main.h"
#include "util/TextFiles.h"

namespace {

// Answers the first open dialog with a given file; everything else goes to
// the dialogs that were in place.
class TOpenFileAnswer final : public pagora::TDialogs {
public:
    TOpenFileAnswer(pagora::TDialogs& next, QString file) : next_(next), file_(std::move(file)) {}

    bool ExecuteFileDialog(pagora::TFileDialog& dialog, QWidget* owner) override {
        if (!used_ && dialog.Kind() == pagora::TFileDialog::TKind::Open) {
            used_ = true;
            dialog.SetFileName(file_);
            return true;
        }
        return next_.ExecuteFileDialog(dialog, owner);
    }
    QString ChooseFolder(const QString& title, const QString& initialFolder,
                         QWidget* owner) override {
        return next_.ChooseFolder(title, initialFolder, owner);
    }
    void MessageBox(QWidget* owner, const QString& text, const QString& caption) override {
        next_.MessageBox(owner, text, caption);
    }
    void ErrorBox(QWidget* owner, const QString& text) override { next_.ErrorBox(owner, text); }
    int ExecModal(QDialog& dialog) override { return next_.ExecModal(dialog); }

private:
    pagora::TDialogs& next_;
    QString file_;
    bool used_ = false;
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

int main(int argc, char* argv[]) {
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
        TOpenFileAnswer answer(pagora::Dialogs(), openFile);
        if (!openFile.isEmpty())
            pagora::SetDialogs(&answer);

        form.show();
        if (!openFile.isEmpty() || !screenshot.isEmpty()) {
            // After the window's placement (its timer's first tick).
            QTimer::singleShot(200, &form, [&] {
                if (!openFile.isEmpty())
                    form.N2Click();
                if (!screenshot.isEmpty())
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

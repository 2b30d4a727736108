// What the window tests share: scripted dialogs, waiting for the event loop,
// scratch folders and small PDF files made on the spot.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QThread>

#include <gtest/gtest.h>

#include "app/Dialogs.h"

namespace pagora::test {

// Answers the window's dialogs from queues and records its messages.
class TScriptedDialogs final : public TDialogs {
public:
    struct TMessage {
        QString Text;
        QString Caption;
    };

    // Answers of the file dialogs in turn; nullopt is a cancel.
    std::deque<std::optional<QString>> FileAnswers;
    // Answers of the folder picker in turn; an empty string is a cancel.
    std::deque<QString> FolderAnswers;
    // Called with each modal dialog instead of showing it; returns its result.
    std::function<int(QDialog&)> OnModal;

    int FileDialogsShown = 0;
    // The file dialogs as they were shown: name, filter index, default extension.
    struct TFileRequest {
        QString Name;
        int FilterIndex = 0;
        QString DefaultExt;
        QString Suggested; // the file name the dialog came with
        QSize Preview;     // the size of the picture in its preview pane (invalid: none)
    };
    std::vector<TFileRequest> FileRequests;
    std::vector<TMessage> Messages;
    std::vector<QString> Errors;
    struct TFolderRequest {
        QString Title;
        QString Initial;
        QWidget* Owner = nullptr;
    };
    std::vector<TFolderRequest> FolderRequests;

    bool ExecuteFileDialog(TFileDialog& dialog, QWidget*) override {
        ++FileDialogsShown;
        FileRequests.push_back({dialog.objectName(), dialog.FilterIndex(), dialog.DefaultExt(),
                                dialog.FileName(),
                                dialog.Preview().isNull() ? QSize() : dialog.Preview().size()});
        if (FileAnswers.empty()) {
            ADD_FAILURE() << "a file dialog was shown that the test did not expect";
            return false;
        }
        const std::optional<QString> answer = FileAnswers.front();
        FileAnswers.pop_front();
        if (!answer)
            return false;
        dialog.SetFileName(*answer);
        return true;
    }

    QString ChooseFolder(const QString& title, const QString& initial, QWidget* owner) override {
        FolderRequests.push_back({title, initial, owner});
        if (FolderAnswers.empty()) {
            ADD_FAILURE() << "a folder picker was shown that the test did not expect";
            return {};
        }
        QString answer = FolderAnswers.front();
        FolderAnswers.pop_front();
        return answer;
    }

    void MessageBox(QWidget*, const QString& text, const QString& caption) override {
        Messages.push_back({text, caption});
    }

    void ErrorBox(QWidget*, const QString& text) override { Errors.push_back(text); }

    int ExecModal(QDialog& dialog) override {
        if (!OnModal) {
            ADD_FAILURE() << "a modal dialog was shown that the test did not expect";
            return 0;
        }
        return OnModal(dialog);
    }
};

// Installs scripted dialogs for the life of the object.
class TDialogScope {
public:
    explicit TDialogScope(TScriptedDialogs& dialogs) { SetDialogs(&dialogs); }
    ~TDialogScope() { SetDialogs(nullptr); }
    TDialogScope(const TDialogScope&) = delete;
    TDialogScope& operator=(const TDialogScope&) = delete;
};

// Processes events until `done` holds or `timeoutMs` passed; returns `done()`.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Processes the events that are pending now and those they post at once.
inline void Settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// The environment of a Pagora that a test starts: the offscreen platform,
// its own runtime folder (so its instance lock is its own) and settings
// folder, and no scripted-run variables.
inline QProcessEnvironment ProgramEnvironment(const std::filesystem::path& runtime,
                                              const std::filesystem::path& config) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    env.remove("PAGORA_OPEN_FILE");
    env.remove("PAGORA_SCREENSHOT");
    return env;
}

// A fresh folder under the test process's scratch folder.
std::filesystem::path ScratchFolder(const std::string& name);

// Writes `text` to `path` as it is.
void WriteFile(const std::filesystem::path& path, const std::string& text);

} // namespace pagora::test

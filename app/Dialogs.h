// Every dialog and message box of the window goes through one small interface,
// so that a test can answer them without a person in front of the screen.
//
// The program installs nothing: Dialogs() gives the Qt implementation until
// SetDialogs() puts another one in place (a test's scripted answers).
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

class QDialog;
class QWidget;

namespace pagora {

class TFileDialog;

class TDialogs {
public:
    virtual ~TDialogs() = default;

    // Shows a file-open or file-save dialog. On OK it stores the chosen full
    // path in dialog.SetFileName() (and the chosen filter in
    // SetFilterIndex()) and returns true; on cancel returns false and leaves
    // the dialog's values as they were.
    virtual bool ExecuteFileDialog(TFileDialog& dialog, QWidget* owner) = 0;

    // The folder picker (file-system folders only). `initialFolder` is
    // preselected when it is not empty. Returns the chosen folder's path, or
    // an empty string when the user cancels.
    virtual QString ChooseFolder(const QString& title, const QString& initialFolder,
                                 QWidget* owner) = 0;

    // A message box owned by `owner`: `text`, `caption`, no icon, one OK
    // button, kept above other windows. Returns when the user closed it.
    virtual void MessageBox(QWidget* owner, const QString& text, const QString& caption) = 0;

    // The standard error box: shows the text of an error that ended a command.
    virtual void ErrorBox(QWidget* owner, const QString& text) = 0;

    // Shows `dialog` modally and returns its result (QDialog::exec()).
    virtual int ExecModal(QDialog& dialog) = 0;
};

// The dialogs in use: the one set with SetDialogs, else the Qt ones.
TDialogs& Dialogs();
// Installs `dialogs` (not owned; it must outlive its use). nullptr restores
// the Qt implementation.
void SetDialogs(TDialogs* dialogs);

// Lets Qt's own dialogs and buttons (file dialogs, OK and Cancel, the
// context menus of text fields) speak Chinese, as the window does: installs
// Qt's simplified Chinese translations from Qt's translations folder. False
// when they are not there (package qt6-translations-l10n); Qt then speaks
// English. Call it once the application object exists.
bool InstallQtTranslations();

// The caption of every user message.
inline const QString kMessageCaption = QStringLiteral("提示");

// A user message: Dialogs().MessageBox(owner, text, "提示").
void ShowMessage(QWidget* owner, const QString& text);

// The application's title: the caption of the standard error box. The main
// window sets it when it is shown.
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);

// A file-open or file-save dialog as a component of its window: it keeps its
// settings and the last chosen name between uses. The filter is written as
// pairs "description|pattern|description|pattern..." ("*.pdf|*.pdf").
class TFileDialog : public QObject {
    Q_OBJECT
public:
    enum class TKind { Open, Save };

    TFileDialog(TKind kind, const QString& name, QObject* parent);

    TKind Kind() const { return kind_; }

    const QString& Filter() const { return filter_; }
    void SetFilter(const QString& filter) { filter_ = filter; }
    // The filters as Qt writes them: "description (pattern)", one per pair.
    QStringList NameFilters() const;
    // The pattern of each pair ("*.pdf").
    QStringList FilterPatterns() const;

    // 1-based index of the selected filter.
    int FilterIndex() const { return filterIndex_; }
    void SetFilterIndex(int index) { filterIndex_ = index; }

    // Extension (without dot) given to a name typed without one when the
    // selected filter names no single extension; empty for none.
    const QString& DefaultExt() const { return defaultExt_; }
    void SetDefaultExt(const QString& ext) { defaultExt_ = ext; }

    // The extension (without dot) that a name typed without one gets while
    // filter `index` (1-based) is selected: the filter's own when its pattern
    // is one "*.ext", else DefaultExt().
    QString ExtensionFor(int index) const;

    const QString& FileName() const { return fileName_; }
    void SetFileName(const QString& name) { fileName_ = name; }

    const QString& Title() const { return title_; }
    void SetTitle(const QString& title) { title_ = title; }

    // The picture about to be saved, shown small beside the file list of a
    // save dialog; a file picked in the list that is a picture is shown
    // there instead while it is picked. A null image shows no preview pane.
    const QImage& Preview() const { return preview_; }
    void SetPreview(const QImage& image) { preview_ = image; }

    // Runs the dialog through Dialogs(); true when the user confirmed. A save
    // dialog gives a name confirmed without an extension (no "." in its last
    // part, and not an existing folder) the extension of the filter selected
    // then, as desktop save dialogs do: "page" with "*.png" selected becomes
    // "page.png".
    bool Execute(QWidget* owner);

private:
    TKind kind_;
    QString filter_;
    int filterIndex_ = 1;
    QString defaultExt_;
    QString fileName_;
    QString title_;
    QImage preview_;
};

} // namespace pagora

#include "app/Dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QStandardPaths>

namespace pagora {
namespace {

class TQtDialogs final : public TDialogs {
public:
    bool ExecuteFileDialog(TFileDialog& dialog, QWidget* owner) override {
        QFileDialog box(owner, dialog.Title());
        const bool open = dialog.Kind() == TFileDialog::TKind::Open;
        box.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        box.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        const QStringList filters = dialog.NameFilters();
        box.setNameFilters(filters);
        if (dialog.FilterIndex() >= 1 && dialog.FilterIndex() <= filters.size())
            box.selectNameFilter(filters.at(dialog.FilterIndex() - 1));
        box.setDefaultSuffix(dialog.DefaultExt());
        if (!dialog.FileName().isEmpty())
            box.selectFile(dialog.FileName());
        if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty())
            return false;
        dialog.SetFileName(box.selectedFiles().constFirst());
        const qsizetype chosen = filters.indexOf(box.selectedNameFilter());
        if (chosen >= 0)
            dialog.SetFilterIndex(static_cast<int>(chosen) + 1);
        return true;
    }

    QString ChooseFolder(const QString& title, const QString& initialFolder,
                         QWidget* owner) override {
        QString start = initialFolder;
        if (start.isEmpty())
            start = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        if (!QDir(start).exists())
            start = QDir::homePath();
        return QFileDialog::getExistingDirectory(owner, title, start,
                                                 QFileDialog::ShowDirsOnly);
    }

    void MessageBox(QWidget* owner, const QString& text, const QString& caption) override {
        QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner);
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        box.exec();
    }

    void ErrorBox(QWidget* owner, const QString& text) override {
        QMessageBox box(QMessageBox::Critical, ApplicationTitle(), text, QMessageBox::Ok, owner);
        box.exec();
    }

    int ExecModal(QDialog& dialog) override { return dialog.exec(); }
};

TQtDialogs& QtDialogs() {
    static TQtDialogs dialogs;
    return dialogs;
}

TDialogs* g_dialogs = nullptr;
QString g_applicationTitle;

} // namespace

TDialogs& Dialogs() { return g_dialogs != nullptr ? *g_dialogs : QtDialogs(); }

void SetDialogs(TDialogs* dialogs) { g_dialogs = dialogs; }

void ShowMessage(QWidget* owner, const QString& text) {
    Dialogs().MessageBox(owner, text, kMessageCaption);
}

QString ApplicationTitle() {
    return g_applicationTitle.isEmpty() ? QCoreApplication::applicationName()
                                        : g_applicationTitle;
}

void SetApplicationTitle(const QString& title) { g_applicationTitle = title; }

// ---- TFileDialog -----------------------------------------------------------

TFileDialog::TFileDialog(TKind kind, const QString& name, QObject* parent)
    : QObject(parent), kind_(kind) {
    setObjectName(name);
}

QStringList TFileDialog::NameFilters() const {
    const QStringList parts = filter_.split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        filters << parts.at(i) + QStringLiteral(" (") + parts.at(i + 1) + QLatin1Char(')');
    return filters;
}

QStringList TFileDialog::FilterPatterns() const {
    const QStringList parts = filter_.split(QLatin1Char('|'));
    QStringList patterns;
    for (qsizetype i = 1; i < parts.size(); i += 2)
        patterns << parts.at(i);
    return patterns;
}

bool TFileDialog::Execute(QWidget* owner) { return Dialogs().ExecuteFileDialog(*this, owner); }

} // namespace pagora

/*
 * Implements the dialog interface with Qt widgets, plus the helpers around it. Dialogs() hands out
 * one shared Qt implementation unless SetDialogs has put another pointer in g_dialogs, and
 * TFileDialog::Execute and ShowMessage both go through it. TFileDialog keeps its filter as one
 * description|pattern string. NameFilters, FilterPatterns and ExtensionFor derive from that string
 * the Qt filter list and the extension for a 1-based filter index. The Qt file dialog uses that
 * extension as its default suffix, and Execute uses it again to complete a typed name. A save
 * dialog can also show a preview pane of the Preview image or the file picked in its list.
 */
#include "app/Dialogs.h"

#include <algorithm>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QImageReader>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTranslator>
#include <QVBoxLayout>

namespace pagora {
namespace {

// The preview pane's picture box, in pixels.
constexpr int kPreviewWidth = 200;
constexpr int kPreviewHeight = 260;

// Shows `image` in `picture`, scaled down to the box (never up), with its
// size in pixels under it.
void ShowPreview(QLabel* picture, QLabel* caption, const QImage& image) {
    // A null image clears both labels rather than leaving an older picture in place.
    if (image.isNull()) {
        picture->setPixmap(QPixmap());
        caption->clear();
        return;
    }
    // Only an image larger than the box in either direction is scaled, keeping its aspect ratio. A
    // 400 × 260 page becomes 200 × 130, while a 150 × 100 one is shown at its own size.
    const QImage shown = image.width() > kPreviewWidth || image.height() > kPreviewHeight
                             ? image.scaled(kPreviewWidth, kPreviewHeight, Qt::KeepAspectRatio,
                                            Qt::SmoothTransformation)
                             : image;
    picture->setPixmap(QPixmap::fromImage(shown));
    // The caption gives the size of the image itself, not of the scaled copy.
    caption->setText(QStringLiteral("%1 × %2 像素").arg(image.width()).arg(image.height()));
}

// Puts a preview pane at the right of the dialog's file list: `page` (the
// picture about to be saved), or the picture file picked in the list while
// one is picked, as a save-picture dialog shows what a name would replace.
// Qt's own dialog is used, as the desktop's cannot take the pane.
void AddPreviewPane(QFileDialog& box, const QImage& page) {
    box.setOption(QFileDialog::DontUseNativeDialog, true);
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    // When the layout is not a grid, the dialog is shown without a pane, but still as Qt's own
    // dialog, since the option above stays set.
    if (grid == nullptr)
        return;
    // The pane and its labels are children of the dialog, so they are destroyed with it, at the
    // end of ExecuteFileDialog where the dialog lives on the stack.
    auto* pane = new QFrame(&box);
    pane->setObjectName(QStringLiteral("previewPane"));
    pane->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(pane);
    auto* title = new QLabel(QStringLiteral("预览"), pane);
    auto* picture = new QLabel(pane);
    picture->setObjectName(QStringLiteral("previewPicture"));
    picture->setAlignment(Qt::AlignCenter);
    // The minimum size keeps the box at full size even while it shows a small picture or none.
    picture->setMinimumSize(kPreviewWidth, kPreviewHeight);
    auto* caption = new QLabel(pane);
    caption->setObjectName(QStringLiteral("previewCaption"));
    caption->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addWidget(picture, 1);
    column->addWidget(caption);
    // columnCount() is the index of a new column to the right of the existing ones. Spanning
    // rowCount() rows puts the pane beside the whole file list.
    grid->addWidget(pane, 0, grid->columnCount(), grid->rowCount(), 1);
    // The page to be saved is shown first, before any file is picked.
    ShowPreview(picture, caption, page);
    // Room for the file list beside the pane.
    box.resize(std::max(box.sizeHint().width() + kPreviewWidth, 860),
               std::max(box.sizeHint().height(), 480));
    // The lambda captures the label pointers and a copy of the page image. Using the pane as the
    // connection's context disconnects the lambda when the pane is destroyed.
    QObject::connect(&box, &QFileDialog::currentChanged, pane, [=](const QString& path) {
        const QFileInfo info(path);
        QImage file;
        // Folders and empty paths leave the image null, which shows the page again.
        if (info.isFile()) {
            QImageReader reader(path);
            // A picture too large to show small at little cost is not read.
            const QSize size = reader.size();
            if (reader.canRead() && size.isValid() &&
                static_cast<qint64>(size.width()) * size.height() <= 64LL * 1024 * 1024)
                file = reader.read();
        }
        // A file that cannot be read, or is no picture, shows the page again.
        ShowPreview(picture, caption, file.isNull() ? page : file);
    });
}

// The default implementation: each method shows a real Qt dialog modally and blocks until it
// closes.
class TQtDialogs final : public TDialogs {
public:
    bool ExecuteFileDialog(TFileDialog& dialog, QWidget* owner) override {
        QFileDialog box(owner, dialog.Title());
        const bool open = dialog.Kind() == TFileDialog::TKind::Open;
        box.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        box.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        const QStringList filters = dialog.NameFilters();
        box.setNameFilters(filters);
        // FilterIndex is 1-based and the list 0-based. An index out of range selects nothing here,
        // so Qt keeps its own first filter.
        if (dialog.FilterIndex() >= 1 && dialog.FilterIndex() <= filters.size())
            box.selectNameFilter(filters.at(dialog.FilterIndex() - 1));
        // The dialog adds the selected filter's extension itself, so that it
        // asks before replacing the file of the full name.
        box.setDefaultSuffix(dialog.ExtensionFor(dialog.FilterIndex()));
        // Each change of filter replaces the default suffix. indexOf gives -1 for an unknown
        // filter text, which becomes index 0 and so the DefaultExt fallback. The references
        // captured here outlive the connection, since box, its context, ends with this method.
        QObject::connect(&box, &QFileDialog::filterSelected, &box, [&](const QString& filter) {
            box.setDefaultSuffix(
                dialog.ExtensionFor(static_cast<int>(filters.indexOf(filter)) + 1));
        });
        if (!dialog.Preview().isNull())
            AddPreviewPane(box, dialog.Preview());
        // A previous name preselects that file, so the dialog starts where its last use ended.
        if (!dialog.FileName().isEmpty())
            box.selectFile(dialog.FileName());
        // Cancel, or OK with no selection, returns before anything is stored, leaving the dialog's
        // values unchanged.
        if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty())
            return false;
        dialog.SetFileName(box.selectedFiles().constFirst());
        // The selected filter is stored back 1-based. A filter text not found in the list leaves
        // the old index.
        const qsizetype chosen = filters.indexOf(box.selectedNameFilter());
        if (chosen >= 0)
            dialog.SetFilterIndex(static_cast<int>(chosen) + 1);
        return true;
    }

    QString ChooseFolder(const QString& title, const QString& initialFolder,
                         QWidget* owner) override {
        QString start = initialFolder;
        // An empty start becomes the desktop folder. Then any start that is not an existing folder
        // becomes the home folder.
        if (start.isEmpty())
            start = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        if (!QDir(start).exists())
            start = QDir::homePath();
        return QFileDialog::getExistingDirectory(owner, title, start, QFileDialog::ShowDirsOnly);
    }

    void MessageBox(QWidget* owner, const QString& text, const QString& caption) override {
        QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner);
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        box.exec();
    }

    void ErrorBox(QWidget* owner, const QString& text) override {
        // The caption follows SetApplicationTitle, or the application name while no title is set.
        QMessageBox box(QMessageBox::Critical, ApplicationTitle(), text, QMessageBox::Ok, owner);
        box.exec();
    }

    int ExecModal(QDialog& dialog) override { return dialog.exec(); }
};

TQtDialogs& QtDialogs() {
    // A function-local static, built on the first call and shared by all later ones.
    static TQtDialogs dialogs;
    return dialogs;
}

// Not owned. nullptr means the Qt implementation is in use.
TDialogs* g_dialogs = nullptr;
QString g_applicationTitle;

} // namespace

TDialogs& Dialogs() {
    return g_dialogs != nullptr ? *g_dialogs : QtDialogs();
}

void SetDialogs(TDialogs* dialogs) {
    g_dialogs = dialogs;
}

void ShowMessage(QWidget* owner, const QString& text) {
    Dialogs().MessageBox(owner, text, kMessageCaption);
}

QString ApplicationTitle() {
    // Setting an empty title brings back the application name as the caption.
    return g_applicationTitle.isEmpty() ? QCoreApplication::applicationName() : g_applicationTitle;
}

void SetApplicationTitle(const QString& title) {
    g_applicationTitle = title;
}

// ---- TFileDialog -----------------------------------------------------------

TFileDialog::TFileDialog(TKind kind, const QString& name, QObject* parent)
    : QObject(parent), kind_(kind) {
    setObjectName(name);
}

QStringList TFileDialog::NameFilters() const {
    // "Pictures|*.png|All|*.*" splits into four parts and gives "Pictures (*.png)" and "All
    // (*.*)". A trailing description without a pattern is dropped. An empty filter_ gives one
    // part, and so no filters.
    const QStringList parts = filter_.split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        filters << parts.at(i) + QStringLiteral(" (") + parts.at(i + 1) + QLatin1Char(')');
    return filters;
}

QStringList TFileDialog::FilterPatterns() const {
    const QStringList parts = filter_.split(QLatin1Char('|'));
    QStringList patterns;
    // Patterns are the odd parts. Both this loop and NameFilters stop before an unpaired last
    // part, so the two lists align index by index.
    for (qsizetype i = 1; i < parts.size(); i += 2)
        patterns << parts.at(i);
    return patterns;
}

QString TFileDialog::ExtensionFor(int index) const {
    const QStringList patterns = FilterPatterns();
    // The index is 1-based like FilterIndex. 0, or a number past the list, goes straight to
    // defaultExt_.
    if (index >= 1 && index <= patterns.size()) {
        const QString& pattern = patterns.at(index - 1);
        // "*.png" names one extension; "*.*", "*" or "*.txt;*.text" do not.
        const QString extension = pattern.sliced(std::min<qsizetype>(2, pattern.size()));
        // Any dot, star or semicolon after the first two characters fails the letter-or-digit
        // test, so "*.tar.gz" also falls back to defaultExt_.
        if (pattern.startsWith(QLatin1String("*.")) && !extension.isEmpty() &&
            std::all_of(extension.begin(), extension.end(),
                        [](QChar c) { return c.isLetterOrNumber(); }))
            return extension;
    }
    return defaultExt_;
}

bool TFileDialog::Execute(QWidget* owner) {
    // A cancel returns at once, with FileName left as it was.
    if (!Dialogs().ExecuteFileDialog(*this, owner))
        return false;
    // A folder is never completed: a save dialog opens it rather than name a
    // file after it.
    if (kind_ == TKind::Save && !QFileInfo(fileName_).isDir()) {
        // filterIndex_ here is the one stored at OK, so the extension is that of the filter
        // selected when the user confirmed.
        const QString extension = ExtensionFor(filterIndex_);
        // lastIndexOf gives -1 when there is no slash, so the whole name is kept. A path ending in
        // "/" gives an empty last part, which is left alone.
        const QString name = fileName_.sliced(fileName_.lastIndexOf(QLatin1Char('/')) + 1);
        // Any dot counts, so "page.v2" is kept as typed even though "v2" is not the filter's
        // extension.
        if (!extension.isEmpty() && !name.isEmpty() && !name.contains(QLatin1Char('.')))
            fileName_ += QLatin1Char('.') + extension;
    }
    return true;
}

bool InstallQtTranslations() {
    // Set only after a successful load. A failed attempt leaves it null, so a later call tries
    // again.
    static QTranslator* translator = nullptr;
    if (translator != nullptr)
        return true;
    // The application object, as parent, deletes the translator at exit. A translator that fails
    // to load is deleted here at once.
    auto* candidate = new QTranslator(QCoreApplication::instance());
    // load() with a locale, prefix and separator looks in Qt's translations folder for qtbase_
    // followed by the locale's UI language names, such as qtbase_zh_CN.qm.
    if (!candidate->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete candidate;
        return false;
    }
    QCoreApplication::installTranslator(candidate);
    translator = candidate;
    return true;
}

} // namespace pagora

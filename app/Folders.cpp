/*
 * Wraps the folder dialog of Dialogs(): it picks a start folder and an owner window, then returns
 * the answer ending with "/" so callers can append a file name directly.
 */
#include "app/Folders.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>

#include "app/Dialogs.h"

namespace pagora {

QString BrowseForFolder(const QString& title, const QString& initialFolder, QWidget* owner,
                        bool NewStyle) {
    QString start;
    if (!NewStyle && !initialFolder.isEmpty() && QFileInfo(initialFolder).isDir())
        start = initialFolder;
    if (owner == nullptr)
        owner = QApplication::activeWindow();

    QString chosen = Dialogs().ChooseFolder(title, start, owner).trimmed();
    if (chosen.isEmpty())
        return {};
    if (!chosen.endsWith(QLatin1Char('/')))
        chosen += QLatin1Char('/');
    return chosen;
}

} // namespace pagora

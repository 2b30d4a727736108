// Asking the user for a folder.
#pragma once

#include <QString>

class QWidget;

namespace pagora {

// Shows the folder picker (file-system folders only) through Dialogs() and
// returns the chosen folder ending with "/", or an empty string when the user
// cancels or the choice is blank after trimming.
//
// - `title`: the dialog's title.
// - `initialFolder`: preselected when it names an existing folder; otherwise
//   (and when empty) the picker starts at the desktop. With `NewStyle` no
//   folder is preselected.
// - `owner`: the window that owns the dialog; nullptr means the active
//   window of the application.
QString BrowseForFolder(const QString& title, const QString& initialFolder, QWidget* owner,
                        bool NewStyle);

} // namespace pagora

// Keeping the user's settings of a window between runs, in an INI file.
//
// SaveWindowState writes the window's position and size and the value of each
// component it knows how to store; RestoreWindowState reads them back. The
// section is the window's object name, each key a component's object name:
//
//   window itself          left, top, width, height (frame position and size)
//   QLineEdit              its text; scrambled when it masks its input
//   QSpinBox               its text
//   QComboBox              not editable: its item index; editable: its text
//   QCheckBox, QRadioButton  checked state
//   QSlider                position
//   QColorDialog           colour as an integer, red in the low byte
//   QToolButton            its tool tip (written, never read back)
//   TImageView             zoom in percent
//   TPopupMenu             per item, key menu + "_" + item: checked state
//   QTabWidget             index of the current page
//   a window it owns       a section of its own, recursively
//
// Other components (panels, labels, buttons, the main menu, timers, the
// thumbnail strip) are neither written nor read. Components whose integer tag
// (the property "Tag", 0 when missing) equals `SkipTag` are left out, and so
// are components without a name.
//
// Which components a window owns, and in which order: a window that
// implements TComponentOwner lists them; for any other window they are its
// named descendants in creation order, not looking inside the components
// above nor inside owned windows.
#pragma once

#include <QList>
#include <QString>

class QObject;
class QWidget;

namespace pagora {

class TComponentOwner {
public:
    virtual ~TComponentOwner() = default;
    // The components of the window, in the order they were made.
    virtual QList<QObject*> Components() const = 0;
};

// The components `form` owns (see above).
QList<QObject*> OwnedComponents(QWidget* form);

// The integer tag of a component: its property "Tag", 0 when it has none.
int ComponentTag(const QObject* component);
void SetComponentTag(QObject* component, int tag);

// The user's configuration folder, ending with "/": $XDG_CONFIG_HOME when it
// is an absolute path, otherwise ~/.config/.
QString ConfigFolder();

// Where the settings file `name` lies: an empty name gives the program's
// folder + program name + ".ini"; a name without "/" lies in ConfigFolder();
// any other name is used as it is.
QString SettingsPath(const QString& name);

// Writes the settings of `form` into the file `iniName` (see SettingsPath).
// Pending events are processed before and after. Throws std::runtime_error
// when the file cannot be written.
void SaveWindowState(QWidget* form, const QString& iniName, int SkipTag);

// Reads the settings of `form` back from `iniName`. A missing file, section or
// key keeps the component's current value, as does a value that does not fit
// the component (a spin box's value is brought into its range), with two
// exceptions: a list combo box without a stored index, or with -1 or an index
// beyond its items, selects its first item; a tab widget without a stored
// page shows its first page (with `RestorePages`).
// - `RestoreBounds`: position and size come back, brought onto the screen's
//   work area: width within 100 .. work-area width, height within
//   80 .. work-area height, the left and top edges kept on the work area.
// - otherwise `FitToWorkArea`: the window (made normal when minimized or
//   maximized) covers the work area.
// - `RestorePages`: the current page of tab widgets comes back.
// Pending events are processed after the window's bounds are applied.
void RestoreWindowState(QWidget* form, const QString& iniName, bool RestoreBounds,
                        bool FitToWorkArea, int SkipTag, bool RestorePages);

// The reversible scrambling of masked edit texts in the file.
QString ScrambleText(const QString& text);
// The inverse; throws std::runtime_error for text that ScrambleText did not make.
QString UnscrambleText(const QString& text);

} // namespace pagora

/*
 * Walks a window's components and copies each one's value to or from an INI section named after
 * the window, recursing into owned dialogs and main windows, which get sections of their own.
 * OwnedComponents decides what is visited: either a TComponentOwner's list, or a depth-first walk
 * of named children that stops at stored kinds and at owned forms. WriteComponent and
 * ReadComponent then choose the storage by the first widget class that matches. Saving writes the
 * frame rectangle first; restoring clamps it onto the screen's work area, processes pending
 * events, and then reads the components. Masked line-edit texts go through a reversible
 * XOR-and-hex scrambling.
 */
#include "app/WindowState.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVariant>
#include <QWidget>

#include "app/ImageView.h"
#include "app/IniFile.h"
#include "util/PathUtils.h"

namespace pagora {
namespace {

// A window of its own that `component` is (a dialog or main window made as a
// child of the form), as opposed to a control or a popup menu.
QWidget* AsOwnedForm(QObject* component) {
    auto* widget = qobject_cast<QWidget*>(component);
    // Only top-level widgets of type Window or Dialog count; popups, tool windows and ordinary
    // child controls give nullptr.
    if (widget == nullptr || !widget->isWindow())
        return nullptr;
    const Qt::WindowType type = widget->windowType();
    return type == Qt::Window || type == Qt::Dialog ? widget : nullptr;
}

// Components whose value is stored: the walk does not look inside them.
bool IsStoredKind(const QObject* o) {
    // The walk stops at these classes, so helper widgets that a combo box or spin box creates as
    // its own children are never taken as separate components.
    return qobject_cast<const QLineEdit*>(o) || qobject_cast<const QAbstractSpinBox*>(o) ||
           qobject_cast<const QComboBox*>(o) || qobject_cast<const QCheckBox*>(o) ||
           qobject_cast<const QRadioButton*>(o) || qobject_cast<const QSlider*>(o) ||
           qobject_cast<const QColorDialog*>(o) || qobject_cast<const QToolButton*>(o) ||
           qobject_cast<const TImageView*>(o) || qobject_cast<const TPopupMenu*>(o) ||
           qobject_cast<const QTabWidget*>(o);
}

bool IsInternalName(const QString& name) {
    // Excludes objects whose names start with "qt_", the prefix Qt gives its internal helper
    // objects.
    return name.startsWith(QLatin1String("qt_"));
}

void CollectChildren(QObject* parent, QList<QObject*>& out) {
    // Depth-first, in each parent's children() order. A named child is listed before its
    // descendants. An unnamed container is not listed but is still searched, so named controls on
    // an unnamed panel are found. An owned form is listed but not entered.
    for (QObject* child : parent->children()) {
        const QString name = child->objectName();
        if (!name.isEmpty() && !IsInternalName(name))
            out << child;
        if (AsOwnedForm(child) == nullptr && !IsStoredKind(child))
            CollectChildren(child, out);
    }
}

struct TWorkArea {
    int Width = 0;
    int Height = 0;
};

TWorkArea WorkAreaOf(QWidget* form) {
    // Falls back to the primary screen when the window has none yet. With no screen at all, both
    // sizes are 0.
    QScreen* screen = form->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return {};
    const QRect area = screen->availableGeometry();
    return {area.width(), area.height()};
}

// The frame size less the client size.
QSize FrameExtra(QWidget* form) {
    return form->frameGeometry().size() - form->size();
}

void SetFrameBounds(QWidget* form, int left, int top, int width, int height) {
    // move places the outer frame, but resize sets the client size, so the stored frame size is
    // reduced by the current frame thickness. For example, 800 x 600 with a 30-pixel title bar
    // becomes an 800 x 570 client; max keeps each side at least 1.
    const QSize extra = FrameExtra(form);
    form->move(left, top);
    form->resize(std::max(1, width - extra.width()), std::max(1, height - extra.height()));
}

// The key of a popup menu item.
QString MenuItemKey(const QObject* menu, const QObject* item) {
    // For example, menu View and item Grid give the key View_Grid.
    return menu->objectName() + QLatin1Char('_') + item->objectName();
}

// QColor as the integer colours are stored: red in the low byte.
int ColourToInt(const QColor& c) {
    // Red 0x12, green 0x34, blue 0x56 give 0x563412.
    return c.red() | c.green() << 8 | c.blue() << 16;
}
QColor IntToColour(int v) {
    // Only the low 24 bits are used; any higher bits are dropped.
    return QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
}

void WriteComponent(TIniFile& ini, const QString& section, QObject* c) {
    const QString key = c->objectName();
    // Dispatches on the first class that matches, in this order; an object of none of these
    // classes writes nothing.
    if (auto* edit = qobject_cast<QLineEdit*>(c)) {
        // Any echo mode other than Normal, including Password and NoEcho, counts as masked.
        const bool masked = edit->echoMode() != QLineEdit::Normal;
        ini.WriteString(section, key, masked ? ScrambleText(edit->text()) : edit->text());
    } else if (auto* spin = qobject_cast<QSpinBox*>(c)) {
        // cleanText has no prefix, suffix or surrounding spaces, so ReadComponent can parse it as
        // a base-10 integer.
        ini.WriteString(section, key, spin->cleanText());
    } else if (auto* combo = qobject_cast<QComboBox*>(c)) {
        // A non-editable combo box with no current item stores -1.
        if (combo->isEditable())
            ini.WriteString(section, key, combo->currentText());
        else
            ini.WriteInteger(section, key, combo->currentIndex());
    } else if (auto* check = qobject_cast<QCheckBox*>(c)) {
        ini.WriteBool(section, key, check->isChecked());
    } else if (auto* radio = qobject_cast<QRadioButton*>(c)) {
        ini.WriteBool(section, key, radio->isChecked());
    } else if (auto* slider = qobject_cast<QSlider*>(c)) {
        ini.WriteInteger(section, key, slider->value());
    } else if (auto* colour = qobject_cast<QColorDialog*>(c)) {
        ini.WriteInteger(section, key, ColourToInt(colour->currentColor()));
    } else if (auto* tool = qobject_cast<QToolButton*>(c)) {
        ini.WriteString(section, key, tool->toolTip());
    } else if (auto* view = qobject_cast<TImageView*>(c)) {
        ini.WriteFloat(section, key, view->Zoom());
    } else if (auto* menu = qobject_cast<TPopupMenu*>(c)) {
        // Each named action gets its own key; the menu's own object name is never used as a key by
        // itself.
        for (QAction* item : menu->actions())
            if (!item->objectName().isEmpty())
                ini.WriteBool(section, MenuItemKey(menu, item), item->isChecked());
    } else if (auto* tabs = qobject_cast<QTabWidget*>(c)) {
        ini.WriteInteger(section, key, tabs->currentIndex());
    }
}

void ReadComponent(const TIniFile& ini, const QString& section, QObject* c, bool RestorePages) {
    const QString key = c->objectName();
    // Same dispatch order as WriteComponent. Each default passed to the INI reader is the
    // component's current value, so a missing key leaves the component unchanged.
    if (auto* edit = qobject_cast<QLineEdit*>(c)) {
        if (edit->echoMode() == QLineEdit::Normal) {
            edit->setText(ini.ReadString(section, key, edit->text()));
        } else {
            // The empty default means a missing, blank or undecodable entry leaves the masked text
            // as it is. UnscrambleText throws for anything ScrambleText could not have produced.
            const QString stored = ini.ReadString(section, key, QString());
            if (!stored.trimmed().isEmpty()) {
                try {
                    edit->setText(UnscrambleText(stored));
                } catch (const std::exception&) {
                    // a damaged entry leaves the edit as it is
                }
            }
        }
    } else if (auto* spin = qobject_cast<QSpinBox*>(c)) {
        bool ok = false;
        // Text that does not parse as an integer (ok is false) leaves the spin box's value
        // unchanged.
        const int value = ini.ReadString(section, key, QString()).toInt(&ok, 10);
        if (ok)
            spin->setValue(value); // QSpinBox brings it into its range
    } else if (auto* combo = qobject_cast<QComboBox*>(c)) {
        if (combo->isEditable()) {
            combo->setEditText(ini.ReadString(section, key, combo->currentText()));
        } else {
            // -1 marks a missing key. It, and any index outside 0..count-1, selects item 0 instead
            // of keeping the current item.
            const int index = ini.ReadInteger(section, key, -1);
            combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : 0);
        }
    } else if (auto* check = qobject_cast<QCheckBox*>(c)) {
        check->setChecked(ini.ReadBool(section, key, check->isChecked()));
    } else if (auto* radio = qobject_cast<QRadioButton*>(c)) {
        radio->setChecked(ini.ReadBool(section, key, radio->isChecked()));
    } else if (auto* slider = qobject_cast<QSlider*>(c)) {
        slider->setValue(ini.ReadInteger(section, key, slider->value()));
    } else if (auto* colour = qobject_cast<QColorDialog*>(c)) {
        colour->setCurrentColor(
            IntToColour(ini.ReadInteger(section, key, ColourToInt(colour->currentColor()))));
    } else if (qobject_cast<QToolButton*>(c) != nullptr) {
        // the tool tip is written for the record only
    } else if (auto* view = qobject_cast<TImageView*>(c)) {
        // The zoom is read before Clear, so it stays the default when the key is missing.
        const double zoom = view->Zoom();
        view->Clear();
        view->SetZoom(ini.ReadFloat(section, key, zoom));
    } else if (auto* menu = qobject_cast<TPopupMenu*>(c)) {
        for (QAction* item : menu->actions())
            if (!item->objectName().isEmpty())
                item->setChecked(ini.ReadBool(section, MenuItemKey(menu, item), item->isChecked()));
    } else if (auto* tabs = qobject_cast<QTabWidget*>(c)) {
        if (RestorePages) {
            // A missing key reads as 0, so with RestorePages the first page is shown.
            const int index = ini.ReadInteger(section, key, 0);
            if (index >= 0 && index < tabs->count())
                tabs->setCurrentIndex(index);
        }
    }
}

void SaveForm(QWidget* form, const QString& path, int SkipTag) {
    // Each form opens its own TIniFile. The frame rectangle is stored, window decoration included,
    // which matches what RestoreForm later passes to SetFrameBounds.
    TIniFile ini(path);
    const QString section = form->objectName();
    const QRect frame = form->frameGeometry();
    ini.WriteInteger(section, QStringLiteral("left"), frame.x());
    ini.WriteInteger(section, QStringLiteral("top"), frame.y());
    ini.WriteInteger(section, QStringLiteral("width"), frame.width());
    ini.WriteInteger(section, QStringLiteral("height"), frame.height());
    QList<QWidget*> ownedForms;
    for (QObject* c : OwnedComponents(form)) {
        if (QWidget* owned = AsOwnedForm(c)) {
            // Saving before the recursion lets the nested call start from a file that already
            // holds this section's writes. Reopening afterwards loads the owned form's sections
            // into this object before it writes and saves again.
            ini.Save(); // the owned form reads and writes the same file
            SaveForm(owned, path, SkipTag);
            ini = TIniFile(path);
        } else if (ComponentTag(c) != SkipTag) {
            WriteComponent(ini, section, c);
        }
    }
    ini.Save();
}

void RestoreForm(QWidget* form, const TIniFile& ini, bool RestoreBounds, bool FitToWorkArea,
                 int SkipTag, bool RestorePages) {
    const QString section = form->objectName();
    // If the form's own tag equals SkipTag, its bounds are left alone, but its components are
    // still read.
    if (ComponentTag(form) != SkipTag) {
        const TWorkArea area = WorkAreaOf(form);
        // The width of a maximized window: the work area's on this platform.
        const int maxWidth = area.Width;
        // maxWidth equals the work-area width, so x0 is always 0.
        const int x0 = (area.Width - maxWidth) / 2;
        if (RestoreBounds) {
            const QRect frame = form->frameGeometry();
            int left = ini.ReadInteger(section, QStringLiteral("left"), frame.x());
            int top = ini.ReadInteger(section, QStringLiteral("top"), frame.y());
            int width = ini.ReadInteger(section, QStringLiteral("width"), frame.width());
            int height = ini.ReadInteger(section, QStringLiteral("height"), frame.height());
            // Width and height are clamped first because the edge rules below use them. For a 1920
            // x 1040 work area, a stored left of 2500, top of -20, width of 3000 and height of 50
            // become left 0, top 0, width 1920, height 80.
            if (width > maxWidth)
                width = maxWidth;
            if (width < 100)
                width = 100;
            if (height > area.Height)
                height = area.Height;
            if (height < 80)
                height = 80;
            if (left < x0)
                left = x0;
            // A left edge past the work area is moved so the window's right edge meets the work
            // area's right edge; the top edge is handled the same way against the bottom.
            if (left >= maxWidth)
                left = maxWidth - width;
            if (top < 0)
                top = 0;
            if (top >= area.Height)
                top = area.Height - height;
            SetFrameBounds(form, left, top, width, height);
        } else if (FitToWorkArea) {
            if (form->isMinimized() || form->isMaximized())
                form->showNormal();
            SetFrameBounds(form, x0, 0, maxWidth, area.Height);
        }
    }
    // Lets the move and resize just requested be processed before the components are read.
    QCoreApplication::processEvents();

    for (QObject* c : OwnedComponents(form)) {
        // An owned form that is unnamed or tagged SkipTag is skipped as a whole, so every setting
        // inside it stays as it is.
        if (c->objectName().isEmpty() || ComponentTag(c) == SkipTag)
            continue;
        if (QWidget* owned = AsOwnedForm(c))
            RestoreForm(owned, ini, RestoreBounds, FitToWorkArea, SkipTag, RestorePages);
        else
            ReadComponent(ini, section, c, RestorePages);
    }
}

} // namespace

QList<QObject*> OwnedComponents(QWidget* form) {
    // TComponentOwner is not a QObject, so it is detected with dynamic_cast rather than
    // qobject_cast.
    if (auto* owner = dynamic_cast<TComponentOwner*>(form))
        return owner->Components();
    QList<QObject*> components;
    CollectChildren(form, components);
    return components;
}

int ComponentTag(const QObject* component) {
    bool ok = false;
    // A missing property gives an invalid QVariant, and a non-numeric one fails toInt; both count
    // as 0. So a SkipTag of 0 also skips every untagged component.
    const int tag = component->property("Tag").toInt(&ok);
    return ok ? tag : 0;
}

void SetComponentTag(QObject* component, int tag) {
    component->setProperty("Tag", tag);
}

QString ConfigFolder() {
    QString folder = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset or relative XDG_CONFIG_HOME is ignored. For example, with HOME=/home/u the folder
    // is /home/u/.config/.
    if (!folder.startsWith(QLatin1Char('/')))
        folder = qEnvironmentVariable("HOME") + QStringLiteral("/.config");
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

QString SettingsPath(const QString& name) {
    if (name.isEmpty())
        return QString::fromStdString(AppFolder() + FileNameWithoutExt(AppFileName(), false) +
                                      ".ini");
    // For example, "settings.ini" becomes ConfigFolder() + "settings.ini", while "conf/a.ini" is
    // returned unchanged.
    if (!name.contains(QLatin1Char('/')))
        return ConfigFolder() + name;
    return name;
}

void SaveWindowState(QWidget* form, const QString& iniName, int SkipTag) {
    // Handling pending events first lets queued geometry and value changes reach the widgets
    // before they are read.
    QCoreApplication::processEvents();
    SaveForm(form, SettingsPath(iniName), SkipTag);
    QCoreApplication::processEvents();
}

void RestoreWindowState(QWidget* form, const QString& iniName, bool RestoreBounds,
                        bool FitToWorkArea, int SkipTag, bool RestorePages) {
    // The file is read once, and this one object serves the window and every owned window it
    // recurses into.
    const TIniFile ini(SettingsPath(iniName));
    RestoreForm(form, ini, RestoreBounds, FitToWorkArea, SkipTag, RestorePages);
}

// The scrambled form: "~" followed by the UTF-8 bytes, each XORed with a
// running key, in hexadecimal.
QString ScrambleText(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    unsigned key = 0xA7;
    for (const char ch : bytes) {
        out.append(static_cast<char>(static_cast<unsigned char>(ch) ^ (key & 0xFF)));
        // Only the key's low byte is used. The key wraps around as an unsigned value, so its
        // sequence repeats the same way on every call.
        key = key * 31 + 17;
    }
    // Every byte becomes two hex digits, so the result always has an odd length; empty text gives
    // just "~".
    return QLatin1Char('~') + QString::fromLatin1(out.toHex());
}

QString UnscrambleText(const QString& text) {
    // The odd-length test matches the "~" plus two digits per byte that ScrambleText produces. "~"
    // alone passes and gives an empty string.
    if (!text.startsWith(QLatin1Char('~')) || text.size() % 2 != 1)
        throw std::runtime_error("not a scrambled text");
    const QByteArray hex = text.mid(1).toLatin1();
    // Every character after "~" must be a hex digit, so stray characters are rejected rather than
    // passed to the hex decoder.
    for (const char ch : hex)
        if (!std::isxdigit(static_cast<unsigned char>(ch)))
            throw std::runtime_error("not a scrambled text");
    const QByteArray bytes = QByteArray::fromHex(hex);
    QByteArray out;
    unsigned key = 0xA7;
    // The key sequence starts from the same value as in ScrambleText, and XOR with the same byte
    // restores each original byte.
    for (const char ch : bytes) {
        out.append(static_cast<char>(static_cast<unsigned char>(ch) ^ (key & 0xFF)));
        key = key * 31 + 17;
    }
    return QString::fromUtf8(out);
}

} // namespace pagora

// The export settings of the window: resolution, pages, format settings,
// one file of many pages and the names of the files. They are kept in the
// settings file in a section of their own and chosen in TExportDialog.
//
// Settings left at their defaults change nothing: the all-pages export goes
// through the page view and the shown page is saved as the viewer holds it.
#pragma once

#include <QDialog>
#include <QString>

#include "util/FormatSettings.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace pagora {

class TIniFile;

struct TExportSettings {
    // Resolution of the exported pages; the viewer stays at the screen's.
    int Dpi = 96;
    // A page list ("1,3,5-7,10-", "odd", "even"); empty for every page.
    QString Pages;
    TFormatSettings Format;
    // One TIFF or PDF file of all pages.
    bool MultiPage = false;
    QString NamePattern = QStringLiteral("{name}_{page}");
    // The paper of PDF pages, "a4" or "letter", each page stretched onto it;
    // empty for the default: a page of one PDF file on the viewer's paper
    // setting, a page of a PDF of many pages the size of its image. Other
    // formats have no paper and leave it aside.
    QString Paper;

    // True when every setting has its default.
    bool IsDefault() const;
};

// The section of the settings file that holds them.
inline const QString kExportSection = QStringLiteral("ExportSettings");

// Reads the settings from the section; a missing or unusable key keeps its
// default.
TExportSettings ReadExportSettings(const TIniFile& ini);
// Writes every key of the section.
void WriteExportSettings(TIniFile& ini, const TExportSettings& settings);

// Why the settings cannot be used for an export to `formatName` ("png",
// "tif"...) of a document of `pageCount` pages, or an empty string when they
// can.
QString ExportSettingsProblem(const TExportSettings& settings, const std::string& formatName,
                              int pageCount);
// Why the settings cannot be used for any format, or an empty string when
// some format takes them (the pages are checked for syntax only).
QString ExportSettingsContradiction(const TExportSettings& settings);

// The export settings dialog. OK is refused, with a message, while the
// settings contradict each other whatever the format.
class TExportDialog : public QDialog {
    Q_OBJECT
public:
    explicit TExportDialog(QWidget* parent);

    void SetSettings(const TExportSettings& settings);
    TExportSettings Settings() const;

    // Controls under their designer names.
    QSpinBox* e_dpi = nullptr;
    QLineEdit* e_pages = nullptr;
    QCheckBox* chk_quality = nullptr;
    QSpinBox* e_quality = nullptr;
    QComboBox* cb_tiff = nullptr;
    QComboBox* cb_pdf = nullptr;
    // 0 colour, 1 grey, 2 black and white, 3 palette.
    QComboBox* cb_color = nullptr;
    // 0 threshold, 1 error diffusion.
    QComboBox* cb_mono = nullptr;
    QSpinBox* e_threshold = nullptr;
    QSpinBox* e_colors = nullptr;
    QCheckBox* chk_progressive = nullptr;
    QCheckBox* chk_interlace = nullptr;
    QCheckBox* chk_multipage = nullptr;
    // 0 the image's size (the default), 1 A4, 2 Letter: PDF only.
    QComboBox* cb_paper = nullptr;
    QLineEdit* e_name = nullptr;
    QPushButton* btn_ok = nullptr;
    QPushButton* btn_cancel = nullptr;

public slots:
    void btn_okClick();
    void cb_colorChange();

private:
    void UpdateEnabled();
};

} // namespace pagora

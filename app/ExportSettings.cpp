/*
 * Validates, stores and edits the export settings. ReadExportSettings and WriteExportSettings map
 * each field of TExportSettings to a key of kExportSection: unset optional values are written as
 * empty text, and empty or non-numeric text reads back as unset. CommonProblem checks what no
 * format changes and is shared by two checks. ExportSettingsProblem judges the settings for one
 * format and page count, while ExportSettingsContradiction only asks whether some format accepts
 * them. TExportDialog moves settings into its controls with SetSettings and out with Settings,
 * keeps enabling in step through UpdateEnabled, and accepts OK only when
 * ExportSettingsContradiction finds nothing.
 */
#include "app/ExportSettings.h"

#include <exception>
#include <optional>
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/Dialogs.h"
#include "app/IniFile.h"
#include "util/ExportNames.h"

namespace pagora {
namespace {

// The compressions in the order of the dialog's lists, after "default".
const char* const kTiffCompressions[] = {"none", "lzw", "packbits", "deflate", "jpeg", "g3", "g4"};
// Both lists go into their combos verbatim after the default entry, and ComboName returns the
// current text as the setting. An entry's text is therefore the name stored. The names stay
// lowercase because SetComboByName lowercases the stored name before looking it up.
const char* const kPdfCompressions[] = {"none", "rle", "lzw", "jpeg", "g3", "g4"};

// The dpi spin box range and the check in CommonProblem share these bounds, so a dpi from the
// settings file outside them is refused when checked. 10 and 2400 themselves pass.
constexpr int kMinDpi = 10;
constexpr int kMaxDpi = 2400;

// Empty, missing or non-decimal text reads as unset rather than 0: "" and "0x55" give nullopt,
// "85" gives 85. This matches OptionalText, which writes unset as empty text.
std::optional<int> ReadOptional(const TIniFile& ini, const QString& key) {
    const QString text = ini.ReadString(kExportSection, key, QString());
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// Empty text means unset. The name is kept as written, and SetComboByName lowercases it when
// shown.
std::optional<std::string> ReadName(const TIniFile& ini, const QString& key) {
    const QString text = ini.ReadString(kExportSection, key, QString());
    return text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString());
}

QString OptionalText(const std::optional<int>& value) {
    return value ? QString::number(*value) : QString();
}

QString OptionalText(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
}

// The format settings' own check for `formatName`: its message, or "".
QString FormatProblem(const TFormatSettings& format, const std::string& formatName) {
    // CheckFormatSettings reports by throwing. Any std::exception becomes its what() text read as
    // UTF-8, so an empty result means the format accepts the settings.
    try {
        CheckFormatSettings(format, formatName);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// What is wrong with the settings that no format changes: resolution, the
// page list's syntax, the name pattern.
QString CommonProblem(const TExportSettings& settings) {
    if (settings.Dpi < kMinDpi || settings.Dpi > kMaxDpi)
        return QStringLiteral("分辨率须在%1到%2 dpi之间!").arg(kMinDpi).arg(kMaxDpi);
    // ParsePageList is given a page count of 1 here, so a well-formed list that reaches past page
    // 1 throws EUtilError, which is ignored. Only EPageListSyntax is reported.
    try {
        // The syntax only: which pages exist depends on the document.
        if (!settings.Pages.trimmed().isEmpty())
            ParsePageList(settings.Pages.trimmed().toStdString(), 1);
    } catch (const EPageListSyntax& e) {
        return QStringLiteral("页面范围有误: ") + QString::fromUtf8(e.what());
    } catch (const EUtilError&) {
        // a page past the end of a one-page document
    }
    try {
        // The pattern is built only to see whether its constructor throws; the object is then
        // discarded.
        TNamePattern pattern(settings.NamePattern.toStdString());
    } catch (const std::exception& e) {
        return QStringLiteral("文件名格式有误: ") + QString::fromUtf8(e.what());
    }
    return {};
}

void SetComboByName(QComboBox* combo, const std::optional<std::string>& name) {
    // Index 0 is the default entry. A missing name, or one not found past the default entry,
    // leaves it selected.
    combo->setCurrentIndex(0);
    if (!name)
        return;
    const int index = combo->findText(QString::fromStdString(*name).toLower());
    if (index > 0)
        combo->setCurrentIndex(index);
}

std::optional<std::string> ComboName(const QComboBox* combo) {
    // The default entry, or no selection (-1), gives unset, so the default entry's text is never
    // stored as a name.
    if (combo->currentIndex() <= 0)
        return std::nullopt;
    return combo->currentText().toStdString();
}

} // namespace

bool TExportSettings::IsDefault() const {
    // Compares with a freshly built TExportSettings so the defaults live in one place. Pages
    // counts as default when only blank, Format when Empty() holds, and Paper only when empty.
    const TExportSettings defaults;
    return Dpi == defaults.Dpi && Pages.trimmed().isEmpty() && Format.Empty() &&
           MultiPage == defaults.MultiPage && NamePattern == defaults.NamePattern &&
           Paper.isEmpty();
}

TExportSettings ReadExportSettings(const TIniFile& ini) {
    TExportSettings s;
    const QString& section = kExportSection;
    // Each read passes the struct's own default, so a missing key keeps it.
    s.Dpi = ini.ReadInteger(section, QStringLiteral("dpi"), s.Dpi);
    s.Pages = ini.ReadString(section, QStringLiteral("pages"), s.Pages);
    s.Format.Quality = ReadOptional(ini, QStringLiteral("quality"));
    s.Format.TiffCompression = ReadName(ini, QStringLiteral("tiffCompression"));
    s.Format.PdfCompression = ReadName(ini, QStringLiteral("pdfCompression"));
    s.Format.Gray = ini.ReadBool(section, QStringLiteral("gray"), false);
    s.Format.Mono = ini.ReadBool(section, QStringLiteral("mono"), false);
    // Only the stored value 1 means error diffusion. Any other number, or a missing key, gives
    // threshold, matching the 1 or 0 written below.
    s.Format.MonoMethod = ini.ReadInteger(section, QStringLiteral("monoMethod"), 0) == 1
                              ? TMonoMethod::ErrorDiffusion
                              : TMonoMethod::Threshold;
    s.Format.Threshold = ReadOptional(ini, QStringLiteral("threshold"));
    s.Format.Colors = ReadOptional(ini, QStringLiteral("colors"));
    s.Format.Progressive = ini.ReadBool(section, QStringLiteral("progressive"), false);
    s.Format.Interlace = ini.ReadBool(section, QStringLiteral("interlace"), false);
    s.MultiPage = ini.ReadBool(section, QStringLiteral("multiPage"), false);
    s.NamePattern = ini.ReadString(section, QStringLiteral("namePattern"), s.NamePattern);
    // The paper name is lowercased and kept only when NamedPaper accepts it; an unknown name
    // leaves Paper empty.
    const QString paper = ini.ReadString(section, QStringLiteral("paper"), QString()).toLower();
    if (NamedPaper(paper.toStdString()))
        s.Paper = paper;
    return s;
}

void WriteExportSettings(TIniFile& ini, const TExportSettings& s) {
    const QString& section = kExportSection;
    // Every key is written, unset optionals included as empty text, so a value cleared in the
    // dialog overwrites an older one in the file.
    ini.WriteInteger(section, QStringLiteral("dpi"), s.Dpi);
    ini.WriteString(section, QStringLiteral("pages"), s.Pages);
    ini.WriteString(section, QStringLiteral("quality"), OptionalText(s.Format.Quality));
    ini.WriteString(section, QStringLiteral("tiffCompression"),
                    OptionalText(s.Format.TiffCompression));
    ini.WriteString(section, QStringLiteral("pdfCompression"),
                    OptionalText(s.Format.PdfCompression));
    ini.WriteBool(section, QStringLiteral("gray"), s.Format.Gray);
    ini.WriteBool(section, QStringLiteral("mono"), s.Format.Mono);
    ini.WriteInteger(section, QStringLiteral("monoMethod"),
                     s.Format.MonoMethod == TMonoMethod::ErrorDiffusion ? 1 : 0);
    ini.WriteString(section, QStringLiteral("threshold"), OptionalText(s.Format.Threshold));
    ini.WriteString(section, QStringLiteral("colors"), OptionalText(s.Format.Colors));
    ini.WriteBool(section, QStringLiteral("progressive"), s.Format.Progressive);
    ini.WriteBool(section, QStringLiteral("interlace"), s.Format.Interlace);
    ini.WriteBool(section, QStringLiteral("multiPage"), s.MultiPage);
    ini.WriteString(section, QStringLiteral("namePattern"), s.NamePattern);
    ini.WriteString(section, QStringLiteral("paper"), s.Paper);
}

QString ExportSettingsProblem(const TExportSettings& settings, const std::string& formatName,
                              int pageCount) {
    // The checks run in order: format-free problems, the format's own check, the multi-page rule,
    // then the pages against the real page count. The first problem found is the one reported.
    if (QString common = CommonProblem(settings); !common.isEmpty())
        return common;
    if (QString format = FormatProblem(settings.Format, formatName); !format.isEmpty())
        return QStringLiteral("导出设置不适用于%1格式: ").arg(QString::fromStdString(formatName)) +
               format;
    if (settings.MultiPage && formatName != "tif" && formatName != "pdf")
        return QStringLiteral("多页文件只能保存为tif或pdf格式!");
    try {
        // Unlike CommonProblem, any exception is reported here, including a page past pageCount. A
        // blank list stands for every page and is not parsed.
        if (!settings.Pages.trimmed().isEmpty())
            ParsePageList(settings.Pages.trimmed().toStdString(), pageCount);
    } catch (const std::exception& e) {
        return QStringLiteral("页面范围有误: ") + QString::fromUtf8(e.what());
    }
    return {};
}

QString ExportSettingsContradiction(const TExportSettings& settings) {
    if (QString common = CommonProblem(settings); !common.isEmpty())
        return common;
    QString first;
    // Each export format is tried in turn, stopping at the first that accepts the settings. While
    // MultiPage is set, formats other than tif and pdf are skipped. When none accepts, the message
    // of the first format tried is shown.
    for (const TExportFormat& format : ExportFormats()) {
        const std::string name = format.Name;
        if (settings.MultiPage && name != "tif" && name != "pdf")
            continue;
        const QString problem = FormatProblem(settings.Format, name);
        if (problem.isEmpty())
            return {};
        if (first.isEmpty())
            first = problem;
    }
    return QStringLiteral("导出设置互相矛盾,没有可用的格式: ") + first;
}

// ---- the dialog --------------------------------------------------------------

TExportDialog::TExportDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ExportDialog1"));
    setWindowTitle(QStringLiteral("导出设置"));
    // Sets a control's object name to its member name, so each control can be found by that name.
    const auto name = [](QWidget* w, const char* n) { w->setObjectName(QString::fromLatin1(n)); };

    e_dpi = new QSpinBox(this);
    name(e_dpi, "e_dpi");
    e_dpi->setRange(kMinDpi, kMaxDpi);
    e_pages = new QLineEdit(this);
    name(e_pages, "e_pages");
    e_pages->setPlaceholderText(QStringLiteral("全部 (例: 1,3,5-7,10-, odd, even)"));
    chk_quality = new QCheckBox(QStringLiteral("质量"), this);
    name(chk_quality, "chk_quality");
    e_quality = new QSpinBox(this);
    name(e_quality, "e_quality");
    e_quality->setRange(1, 100);
    // 90 is shown when quality is first switched on. The value is stored only while chk_quality is
    // checked.
    e_quality->setValue(90);
    cb_tiff = new QComboBox(this);
    name(cb_tiff, "cb_tiff");
    cb_tiff->addItem(QStringLiteral("默认"));
    for (const char* c : kTiffCompressions)
        cb_tiff->addItem(QString::fromLatin1(c));
    cb_pdf = new QComboBox(this);
    name(cb_pdf, "cb_pdf");
    cb_pdf->addItem(QStringLiteral("默认"));
    for (const char* c : kPdfCompressions)
        cb_pdf->addItem(QString::fromLatin1(c));
    cb_color = new QComboBox(this);
    name(cb_color, "cb_color");
    cb_color->addItems({QStringLiteral("彩色"), QStringLiteral("灰度"), QStringLiteral("黑白"),
                        QStringLiteral("调色板")});
    cb_mono = new QComboBox(this);
    name(cb_mono, "cb_mono");
    cb_mono->addItems({QStringLiteral("阈值"), QStringLiteral("误差扩散")});
    e_threshold = new QSpinBox(this);
    name(e_threshold, "e_threshold");
    e_threshold->setRange(1, 255);
    // Settings stores a threshold only when it differs from DefaultMonoThreshold.
    e_threshold->setValue(DefaultMonoThreshold);
    e_colors = new QSpinBox(this);
    name(e_colors, "e_colors");
    e_colors->setRange(2, 256);
    e_colors->setValue(256);
    chk_progressive = new QCheckBox(QStringLiteral("渐进式 (jpg)"), this);
    name(chk_progressive, "chk_progressive");
    chk_interlace = new QCheckBox(QStringLiteral("隔行扫描 (png, gif)"), this);
    name(chk_interlace, "chk_interlace");
    chk_multipage = new QCheckBox(QStringLiteral("所有页面保存为一个多页文件 (tif, pdf)"), this);
    name(chk_multipage, "chk_multipage");
    cb_paper = new QComboBox(this);
    name(cb_paper, "cb_paper");
    cb_paper->addItems(
        {QStringLiteral("按图像大小"), QStringLiteral("A4"), QStringLiteral("Letter")});
    e_name = new QLineEdit(this);
    name(e_name, "e_name");
    btn_ok = new QPushButton(QStringLiteral("确定"), this);
    name(btn_ok, "btn_ok");
    btn_ok->setDefault(true);
    btn_cancel = new QPushButton(QStringLiteral("取消"), this);
    name(btn_cancel, "btn_cancel");

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("分辨率(dpi):"), e_dpi);
    form->addRow(QStringLiteral("页面范围:"), e_pages);
    auto* quality = new QHBoxLayout;
    quality->addWidget(chk_quality);
    quality->addWidget(e_quality, 1);
    form->addRow(QStringLiteral("jpg/jp2质量:"), quality);
    form->addRow(QStringLiteral("tif压缩:"), cb_tiff);
    form->addRow(QStringLiteral("pdf压缩:"), cb_pdf);
    form->addRow(QStringLiteral("颜色:"), cb_color);
    auto* mono = new QHBoxLayout;
    mono->addWidget(cb_mono, 1);
    mono->addWidget(e_threshold, 1);
    form->addRow(QStringLiteral("黑白方式/阈值:"), mono);
    form->addRow(QStringLiteral("调色板颜色数:"), e_colors);
    form->addRow(QString(), chk_progressive);
    form->addRow(QString(), chk_interlace);
    form->addRow(QString(), chk_multipage);
    form->addRow(QStringLiteral("pdf纸张:"), cb_paper);
    form->addRow(QStringLiteral("文件名格式:"), e_name);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btn_ok);
    buttons->addWidget(btn_cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    connect(btn_ok, &QPushButton::clicked, this, &TExportDialog::btn_okClick);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Colour, mono method and the quality check box all go to cb_colorChange, as each changes
    // which controls UpdateEnabled turns on.
    connect(cb_color, &QComboBox::currentIndexChanged, this, &TExportDialog::cb_colorChange);
    connect(cb_mono, &QComboBox::currentIndexChanged, this, &TExportDialog::cb_colorChange);
    connect(chk_quality, &QCheckBox::toggled, this, &TExportDialog::cb_colorChange);
    // Filling the controls from default settings after the connections exist also runs
    // UpdateEnabled, so the enabled states start consistent.
    SetSettings(TExportSettings{});
}

void TExportDialog::SetSettings(const TExportSettings& s) {
    e_dpi->setValue(s.Dpi);
    e_pages->setText(s.Pages);
    // The quality spin box keeps its last value when Quality is unset; only the check box says
    // whether it is used.
    chk_quality->setChecked(s.Format.Quality.has_value());
    if (s.Format.Quality)
        e_quality->setValue(*s.Format.Quality);
    SetComboByName(cb_tiff, s.Format.TiffCompression);
    SetComboByName(cb_pdf, s.Format.PdfCompression);
    // Gray takes precedence over Mono, and both over Colors. Settings with Gray and Colors both
    // set show as grey, and Settings() then drops Colors.
    cb_color->setCurrentIndex(s.Format.Gray ? 1 : s.Format.Mono ? 2 : s.Format.Colors ? 3 : 0);
    cb_mono->setCurrentIndex(s.Format.MonoMethod == TMonoMethod::ErrorDiffusion ? 1 : 0);
    // An unset threshold shows DefaultMonoThreshold, which Settings turns back into unset.
    e_threshold->setValue(s.Format.Threshold.value_or(DefaultMonoThreshold));
    // With Colors unset, the spin box keeps whatever it showed before.
    if (s.Format.Colors)
        e_colors->setValue(*s.Format.Colors);
    chk_progressive->setChecked(s.Format.Progressive);
    chk_interlace->setChecked(s.Format.Interlace);
    chk_multipage->setChecked(s.MultiPage);
    // Paper is compared with the lowercase names ReadExportSettings produces. Any other text shows
    // the image-size entry and is saved back as empty.
    cb_paper->setCurrentIndex(s.Paper == QLatin1String("a4")       ? 1
                              : s.Paper == QLatin1String("letter") ? 2
                                                                   : 0);
    e_name->setText(s.NamePattern);
    UpdateEnabled();
}

TExportSettings TExportDialog::Settings() const {
    TExportSettings s;
    s.Dpi = e_dpi->value();
    // Pages and the name pattern are trimmed here, so surrounding blanks are not stored.
    s.Pages = e_pages->text().trimmed();
    if (chk_quality->isChecked())
        s.Format.Quality = e_quality->value();
    s.Format.TiffCompression = ComboName(cb_tiff);
    s.Format.PdfCompression = ComboName(cb_pdf);
    const int color = cb_color->currentIndex();
    s.Format.Gray = color == 1;
    s.Format.Mono = color == 2;
    // Method and threshold are read only for black and white. Error diffusion stores no threshold,
    // and moving the threshold away from its default and back leaves it unset.
    if (s.Format.Mono) {
        if (cb_mono->currentIndex() == 1) {
            s.Format.MonoMethod = TMonoMethod::ErrorDiffusion;
        } else if (e_threshold->value() != DefaultMonoThreshold) {
            s.Format.Threshold = e_threshold->value();
        }
    }
    if (color == 3)
        s.Format.Colors = e_colors->value();
    s.Format.Progressive = chk_progressive->isChecked();
    s.Format.Interlace = chk_interlace->isChecked();
    s.MultiPage = chk_multipage->isChecked();
    const int paper = cb_paper->currentIndex();
    s.Paper = paper == 1 ? QStringLiteral("a4") : paper == 2 ? QStringLiteral("letter") : QString();
    s.NamePattern = e_name->text().trimmed();
    return s;
}

void TExportDialog::btn_okClick() {
    // OK is checked against all formats together. The check for one format and the document's page
    // count is left to ExportSettingsProblem.
    const QString problem = ExportSettingsContradiction(Settings());
    if (!problem.isEmpty()) {
        // The dialog stays open after the message, with the settings as entered.
        ShowMessage(this, problem);
        return;
    }
    accept();
}

void TExportDialog::cb_colorChange() {
    UpdateEnabled();
}

void TExportDialog::UpdateEnabled() {
    // The threshold box is live only for black and white by threshold, and the palette size only
    // for the palette entry.
    const int color = cb_color->currentIndex();
    e_quality->setEnabled(chk_quality->isChecked());
    cb_mono->setEnabled(color == 2);
    e_threshold->setEnabled(color == 2 && cb_mono->currentIndex() == 0);
    e_colors->setEnabled(color == 3);
}

} // namespace pagora

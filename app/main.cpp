#include "app/main.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "app/Dialogs.h"
#include "app/Folders.h"
#include "app/IniFile.h"
#include "app/ImageView.h"
#include "app/ThumbStrip.h"
#include "app/about.h"
#include "imaging/ImageError.h"
#include "imaging/MultiPageSave.h"
#include "imaging/Stream.h"
#include "pdfengine/fpdf.h"
#include "progress/qxProgress.h"
#include "util/BitmapTransforms.h"
#include "util/CodePage.h"
#include "util/ExportNames.h"
#include "util/FormatSettings.h"
#include "util/ImageCutout.h"
#include "util/PageProcessing.h"
#include "util/PageWriter.h"
#include "util/PathUtils.h"
#include "util/StoredImages.h"
#include "util/TextFiles.h"

namespace pagora {
namespace {

// The integer in a spin box's text as it stands (the user may be typing).
bool ReadInteger(const QSpinBox* spin, int& value) {
    bool ok = false;
    value = spin->cleanText().toInt(&ok, 10);
    return ok;
}

QFrame* MakePanel(const QString& name, QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setObjectName(name);
    return panel;
}

QLabel* MakeLabel(const QString& name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

QAction* MakeItem(const QString& name, const QString& caption, QMenu* menu) {
    QAction* item = menu->addAction(caption);
    item->setObjectName(name);
    return item;
}

QMenu* MakeSubmenu(const QString& name, const QString& caption, QWidget* parentMenu) {
    auto* menu = new QMenu(caption, parentMenu);
    menu->setObjectName(name);
    menu->menuAction()->setObjectName(name);
    if (auto* bar = qobject_cast<QMenuBar*>(parentMenu))
        bar->addMenu(menu);
    else if (auto* parent = qobject_cast<QMenu*>(parentMenu))
        parent->addMenu(menu);
    return menu;
}

// One frame of a 60 Hz screen, in milliseconds: the shortest time between two
// rounds of event handling in the all-pages export.
constexpr qint64 kFrameMs = 16;

// After the placement, the window's frame is checked every kFrameCheckMs
// milliseconds until a window manager has framed it, kFrameChecks times at
// most (5 seconds: without a window manager there is never a frame).
constexpr int kFrameCheckMs = 20;
constexpr int kFrameChecks = 250;

// The save formats in the order of the image save dialog's filter.
struct TSaveFormat {
    const char* Extension; // with the dot, lower case
    const char* Preset;    // the dialog's default extension
    const char* Pattern;   // the dialog's filter pattern
    void (TImageIO::*Save)(const std::string&);
};

constexpr TSaveFormat kSaveFormats[] = {
    {".bmp", "bmp", "*.bmp", &TImageIO::SaveBMP}, {".jpg", "jpg", "*.jpg", &TImageIO::SaveJPEG},
    {".png", "png", "*.png", &TImageIO::SavePNG}, {".tif", "tif", "*.tif", &TImageIO::SaveTIFF},
    {".gif", "gif", "*.gif", &TImageIO::SaveGIF}, {".jp2", "jp2", "*.jp2", &TImageIO::SaveJP2},
    {".pdf", "pdf", "*.pdf", &TImageIO::SavePDF},
};

// The format of a lower-case extension with its dot; nullptr for none.
const TSaveFormat* SaveFormatOf(std::string_view extension) {
    for (const TSaveFormat& format : kSaveFormats)
        if (extension == format.Extension)
            return &format;
    return nullptr;
}

} // namespace

// ---- TSpinEdit -------------------------------------------------------------

TSpinEdit::TSpinEdit(const QString& name, int minimum, int maximum, int value, QWidget* parent)
    : QSpinBox(parent) {
    setObjectName(name);
    setRange(minimum, maximum);
    setValue(value);
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    changedText_ = lineEdit()->text();
    // The line edit reports what the user types. The spin box rewrites its
    // text with the line edit's signals blocked: after a step (arrows, keys,
    // wheel), after setValue and when it corrects the text. A step or
    // setValue then raises valueChanged; a correction that leaves the value
    // as it was (a number below the range typed over the minimum) raises
    // only editingFinished. Each of them may come with a text already
    // reported, so Change follows the text, not the signals.
    connect(lineEdit(), &QLineEdit::textChanged, this, &TSpinEdit::NoteText);
    connect(this, &QSpinBox::valueChanged, this, &TSpinEdit::NoteText);
    connect(this, &QAbstractSpinBox::editingFinished, this, &TSpinEdit::NoteText);
}

void TSpinEdit::NoteText() {
    const QString text = lineEdit()->text();
    if (text == changedText_)
        return;
    changedText_ = text;
    emit Change();
}

void TSpinEdit::SetMaxLength(int length) {
    lineEdit()->setMaxLength(length);
}

int TSpinEdit::MaxLength() const {
    return lineEdit()->maxLength();
}

// ---- TForm1 ----------------------------------------------------------------

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    // The window's font, also for its menus.
    QFont font;
    font.setFamilies(
        {QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPixelSize(13);
    setAttribute(Qt::WA_WindowPropagation);
    setFont(font);

    CreateControls();
    CreateMenus();
    Connect();
    resize(928, 480);
    UpdateCommandStates();
}

TForm1::~TForm1() {
    // A window destroyed without having been closed still lets go of the
    // engine.
    if (engineStarted_) {
        if (pdf_.PdfPage != 0)
            FPDF_ClosePage(pdf_.PdfPage);
        if (pdf_.PdfDocument != 0)
            FPDF_CloseDocument(pdf_.PdfDocument);
        FPDF_DestroyLibrary();
    }
}

void TForm1::CreateControls() {
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Top bar.
    Panel1 = MakePanel(QStringLiteral("Panel1"), central);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setFixedHeight(41);
    e_xz = new TSpinEdit(QStringLiteral("e_xz"), -360, 360, 0, Panel1);
    e_xz->SetMaxLength(4);
    e_xz->setVisible(false);
    cb_cut = new QComboBox(Panel1);
    cb_cut->setObjectName(QStringLiteral("cb_cut"));
    cb_cut->setEditable(false);
    cb_cut->addItems({QStringLiteral("保持原大小"), QStringLiteral("裁切图片(像素)"),
                      QStringLiteral("缩放图片(像素)")});
    cb_cut->setCurrentIndex(0);
    e_width = new TSpinEdit(QStringLiteral("e_width"), 15, 10000, 500, Panel1);
    e_height = new TSpinEdit(QStringLiteral("e_height"), 15, 10000, 500, Panel1);
    Label4 = MakeLabel(QStringLiteral("Label4"), QStringLiteral("宽"), Panel1);
    Label7 = MakeLabel(QStringLiteral("Label7"), QStringLiteral("高"), Panel1);
    btn_save = new QPushButton(QStringLiteral("当前页保存为图片"), Panel1);
    btn_save->setObjectName(QStringLiteral("btn_save"));
    btn_save->setToolTip(QStringLiteral("保存当前页为图片文件"));
    Label3 = MakeLabel(QStringLiteral("Label3"), QStringLiteral("旋转角度"), Panel1);
    Label3->setVisible(false);
    pnl1 = MakePanel(QStringLiteral("pnl1"), Panel1);
    pnl1->setFrameStyle(QFrame::NoFrame);
    pnl1->setFixedWidth(190);
    btn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton),
                           QStringLiteral("退出"), pnl1);
    btn1->setObjectName(QStringLiteral("btn1"));

    auto* top = new QHBoxLayout(Panel1);
    top->setContentsMargins(6, 4, 0, 4);
    top->setSpacing(6);
    cb_cut->setMinimumWidth(130);
    e_width->setMinimumWidth(70);
    e_height->setMinimumWidth(70);
    top->addWidget(cb_cut);
    top->addWidget(Label4);
    top->addWidget(e_width);
    top->addWidget(Label7);
    top->addWidget(e_height);
    top->addSpacing(8);
    top->addWidget(btn_save);
    top->addWidget(Label3);
    top->addWidget(e_xz);
    top->addStretch(1);
    top->addWidget(pnl1);
    auto* exitBox = new QHBoxLayout(pnl1);
    exitBox->setContentsMargins(0, 0, 8, 0);
    exitBox->addStretch(1);
    exitBox->addWidget(btn1);
    column->addWidget(Panel1);

    // Strip and viewer.
    auto* middle = new QHBoxLayout;
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(0);
    ThumbStrip1 = new TThumbStrip(central);
    ThumbStrip1->setObjectName(QStringLiteral("ThumbStrip1"));
    ThumbStrip1->setFixedWidth(129);
    ImageView1 = new TImageView(central);
    ImageView1->setObjectName(QStringLiteral("ImageView1"));
    middle->addWidget(ThumbStrip1);
    middle->addWidget(ImageView1, 1);
    column->addLayout(middle, 1);

    // Status bar.
    Panel2 = MakeLabel(QStringLiteral("Panel2"), QString(), central);
    Panel2->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel2->setFixedHeight(34);
    Panel2->setAlignment(Qt::AlignCenter);
    column->addWidget(Panel2);
    setCentralWidget(central);

    pm1 = new TPopupMenu(QStringLiteral("pm1"), this);
    N12 = MakeItem(QStringLiteral("N12"), QStringLiteral("整页"), pm1);
    N13 = MakeItem(QStringLiteral("N13"), QStringLiteral("适合宽度"), pm1);
    N14 = MakeItem(QStringLiteral("N14"), QStringLiteral("适合高度"), pm1);
    N15 = MakeItem(QStringLiteral("N15"), QStringLiteral("实际大小"), pm1);
    N16 = MakeItem(QStringLiteral("N16"), QStringLiteral("放大"), pm1);
    N17 = MakeItem(QStringLiteral("N17"), QStringLiteral("缩小"), pm1);
    ImageView1->SetPopupMenu(pm1);

    OpenDialog1 = new TFileDialog(TFileDialog::TKind::Open, QStringLiteral("OpenDialog1"), this);
    OpenDialog1->SetFilter(QStringLiteral("*.pdf|*.pdf"));
    OpenDialog1->SetDefaultExt(QStringLiteral("pdf"));
    SaveDialog1 = new TFileDialog(TFileDialog::TKind::Save, QStringLiteral("SaveDialog1"), this);
    SaveDialog1->SetFilter(QStringLiteral("*.txt|*.txt"));
    SaveDialog1->SetDefaultExt(QStringLiteral("txt"));
    SaveImageDialog1 =
        new TFileDialog(TFileDialog::TKind::Save, QStringLiteral("SaveImageDialog1"), this);
    SaveImageDialog1->SetFilter(
        QStringLiteral("*.bmp|*.bmp|*.jpg|*.jpg|*.png|*.png|*.tif|*.tif|*.gif|*.gif|"
                       "*.jp2|*.jp2|*.pdf|*.pdf"));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1);
    frameWatch_ = new QTimer(this);
    frameWatch_->setInterval(kFrameCheckMs);
}

void TForm1::CreateMenus() {
    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));

    N1 = MakeSubmenu(QStringLiteral("N1"), QStringLiteral("文件"), MainMenu1);
    N2 = MakeItem(QStringLiteral("N2"), QStringLiteral("打开pdf文件"), N1);
    bmp1 = MakeSubmenu(QStringLiteral("bmp1"), QStringLiteral("所有页面保存为图片文件"), N1);
    bmp2 = MakeItem(QStringLiteral("bmp2"), QStringLiteral("bmp"), bmp1);
    jpg1 = MakeItem(QStringLiteral("jpg1"), QStringLiteral("jpg"), bmp1);
    png1 = MakeItem(QStringLiteral("png1"), QStringLiteral("png"), bmp1);
    tif1 = MakeItem(QStringLiteral("tif1"), QStringLiteral("tif"), bmp1);
    gif1 = MakeItem(QStringLiteral("gif1"), QStringLiteral("gif"), bmp1);
    jp21 = MakeItem(QStringLiteral("jp21"), QStringLiteral("jp2"), bmp1);
    pdf2 = MakeItem(QStringLiteral("pdf2"), QStringLiteral("pdf"), bmp1);
    N7 = MakeSubmenu(QStringLiteral("N7"), QStringLiteral("提取pdf页面中文本"), N1);
    N8 = MakeItem(QStringLiteral("N8"), QStringLiteral("提取当前页"), N7);
    N9 = MakeItem(QStringLiteral("N9"), QStringLiteral("提取所有页面"), N7);
    pdf1 = MakeSubmenu(QStringLiteral("pdf1"), QStringLiteral("提取pdf页面中的图片"), N1);
    N10 = MakeItem(QStringLiteral("N10"), QStringLiteral("提取当前页"), pdf1);
    N11 = MakeItem(QStringLiteral("N11"), QStringLiteral("提取所有页面"), pdf1);
    N26 = MakeSubmenu(QStringLiteral("N26"), QStringLiteral("按原始分辨率保存图片"), pdf1);
    N27 = MakeItem(QStringLiteral("N27"), QStringLiteral("当前页"), N26);
    N28 = MakeItem(QStringLiteral("N28"), QStringLiteral("所有页面"), N26);
    N25 = MakeItem(QStringLiteral("N25"), QStringLiteral("导出设置..."), N1);

    N18 = MakeSubmenu(QStringLiteral("N18"), QStringLiteral("视图"), MainMenu1);
    N19 = MakeItem(QStringLiteral("N19"), QStringLiteral("整页"), N18);
    N20 = MakeItem(QStringLiteral("N20"), QStringLiteral("适合宽度"), N18);
    N21 = MakeItem(QStringLiteral("N21"), QStringLiteral("适合高度"), N18);
    N22 = MakeItem(QStringLiteral("N22"), QStringLiteral("实际大小"), N18);
    N23 = MakeItem(QStringLiteral("N23"), QStringLiteral("放大"), N18);
    N24 = MakeItem(QStringLiteral("N24"), QStringLiteral("缩小"), N18);

    N3 = MakeSubmenu(QStringLiteral("N3"), QStringLiteral("帮助"), MainMenu1);
    N5 = MakeItem(QStringLiteral("N5"), QStringLiteral("关于"), N3);
}

void TForm1::Connect() {
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(frameWatch_, &QTimer::timeout, this, &TForm1::WatchFrame);
    connect(btn1, &QPushButton::clicked, this, &TForm1::btn1Click);
    connect(btn_save, &QPushButton::clicked, this, &TForm1::btn_saveClick);
    connect(cb_cut, &QComboBox::currentIndexChanged, this, &TForm1::e_xzChange);
    connect(e_xz, &TSpinEdit::Change, this, &TForm1::e_xzChange);
    connect(e_width, &TSpinEdit::Change, this, &TForm1::e_widthChange);
    connect(e_height, &TSpinEdit::Change, this, &TForm1::e_widthChange);
    connect(ThumbStrip1, &TThumbStrip::ImageSelect, this, &TForm1::ThumbStrip1ImageSelect);
    connect(ImageView1, &TImageView::ZoomIn, this, &TForm1::ImageView1ZoomIn);
    connect(ImageView1, &TImageView::ZoomOut, this, &TForm1::ImageView1ZoomIn);
    connect(pm1, &TPopupMenu::Popup, this, &TForm1::pm1Popup);

    connect(N2, &QAction::triggered, this, &TForm1::N2Click);
    connect(bmp2, &QAction::triggered, this, &TForm1::bmp2Click);
    connect(jpg1, &QAction::triggered, this, &TForm1::jpg1Click);
    connect(png1, &QAction::triggered, this, &TForm1::png1Click);
    connect(tif1, &QAction::triggered, this, &TForm1::tif1Click);
    connect(gif1, &QAction::triggered, this, &TForm1::gif1Click);
    connect(jp21, &QAction::triggered, this, &TForm1::jp21Click);
    connect(pdf2, &QAction::triggered, this, &TForm1::pdf2Click);
    connect(N8, &QAction::triggered, this, &TForm1::N8Click);
    connect(N9, &QAction::triggered, this, &TForm1::N9Click);
    connect(N10, &QAction::triggered, this, &TForm1::N10Click);
    connect(N11, &QAction::triggered, this, &TForm1::N11Click);
    connect(N27, &QAction::triggered, this, &TForm1::N27Click);
    connect(N28, &QAction::triggered, this, &TForm1::N28Click);
    connect(N25, &QAction::triggered, this, &TForm1::N25Click);
    connect(N5, &QAction::triggered, this, &TForm1::N5Click);

    // The view menu and the context menu share the six zoom handlers.
    connect(N19, &QAction::triggered, this, &TForm1::N12Click);
    connect(N20, &QAction::triggered, this, &TForm1::N13Click);
    connect(N21, &QAction::triggered, this, &TForm1::N14Click);
    connect(N22, &QAction::triggered, this, &TForm1::N15Click);
    connect(N23, &QAction::triggered, this, &TForm1::N16Click);
    connect(N24, &QAction::triggered, this, &TForm1::N17Click);
    connect(N12, &QAction::triggered, this, &TForm1::N12Click);
    connect(N13, &QAction::triggered, this, &TForm1::N13Click);
    connect(N14, &QAction::triggered, this, &TForm1::N14Click);
    connect(N15, &QAction::triggered, this, &TForm1::N15Click);
    connect(N16, &QAction::triggered, this, &TForm1::N16Click);
    connect(N17, &QAction::triggered, this, &TForm1::N17Click);
}

QList<QObject*> TForm1::Components() const {
    // In the order the window makes them; it is the order of the keys in the
    // settings file.
    return {Panel1,    e_xz,        cb_cut,      e_width,          e_height,
            Label4,    Label7,      btn_save,    Label3,           pnl1,
            btn1,      Panel2,      ThumbStrip1, ImageView1,       pm1,
            MainMenu1, OpenDialog1, SaveDialog1, SaveImageDialog1, Timer1};
}

int TForm1::ScreenDpi() const {
    const QScreen* s = screen();
    if (s == nullptr)
        s = QGuiApplication::primaryScreen();
    const double dpi = s != nullptr ? s->logicalDotsPerInch() : 96.0;
    const long rounded = std::lround(dpi);
    return rounded >= 1 && rounded <= 10000 ? static_cast<int>(rounded) : 96;
}

bool TForm1::HasPages() const {
    return ThumbStrip1->ItemCount() > 0;
}

void TForm1::UpdateCommandStates() {
    // The document commands work on the pages in the strip, and not while an
    // open is still adding them. A second open waits for the first to end.
    const bool documentReady = !loading_ && HasPages();
    btn_save->setEnabled(documentReady);
    for (QMenu* submenu : {bmp1, N7, pdf1, N26})
        submenu->setEnabled(documentReady);
    for (QAction* item : {N19, N20, N21, N22, N23, N24})
        item->setEnabled(documentReady);
    N2->setEnabled(!loading_);
}

template <class F> void TForm1::RunCommand(F&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        Dialogs().ErrorBox(this, QStringLiteral("内存不足!"));
    } catch (const std::exception& e) {
        Dialogs().ErrorBox(this, QString::fromUtf8(e.what()));
    }
}

// ---- show, placement, close ------------------------------------------------

void TForm1::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!shown_ && !event->spontaneous()) {
        shown_ = true;
        FormShow();
    }
}

void TForm1::FormShow() {
    filterPatterns_ = QStringList();
    RunCommand([&] { RestoreWindowState(this, kSettingsFile, false, false, 1, false); });
    RunCommand([&] { exportSettings_ = ReadExportSettings(TIniFile(SettingsPath(kSettingsFile))); });
    setWindowTitle(kProgramCaption);
    SetApplicationTitle(kProgramCaption);
    pdf_ = TPdfState{};
    FPDF_InitLibrary(nullptr);
    engineStarted_ = true;
    Timer1->stop();
    *filterPatterns_ << QStringLiteral("*.bmp") << QStringLiteral("*.jpg")
                     << QStringLiteral("*.png") << QStringLiteral("*.tif")
                     << QStringLiteral("*.gif") << QStringLiteral("*.jp2")
                     << QStringLiteral("*.pdf");
    Timer1->start();
}

void TForm1::Timer1Timer() {
    Timer1->stop();
    CoverWorkArea();
    // A window manager frames the window a moment after it is shown, and the
    // frame's widths are known only then; one timer tick after showing they
    // may not be. Until they are, each change of the frame places the window
    // again, so that the frame does not push the status bar off the screen.
    frameChecks_ = 0;
    frameWatch_->start();
}

void TForm1::CoverWorkArea() {
    // The whole work area, frame included; not maximized.
    const QScreen* s = screen();
    if (s == nullptr)
        return;
    const QRect area = s->availableGeometry();
    placedFrame_ = FrameMargins();
    move(area.topLeft()); // a window's position is its frame's
    resize(area.size().shrunkBy(placedFrame_));
}

QMargins TForm1::FrameMargins() const {
    const QWindow* window = windowHandle();
    return window != nullptr ? window->frameMargins() : QMargins();
}

void TForm1::WatchFrame() {
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) {
        frameWatch_->stop(); // the user placed the window
        return;
    }
    if (FrameMargins() != placedFrame_)
        CoverWorkArea();
    if (!placedFrame_.isNull() || ++frameChecks_ >= kFrameChecks)
        frameWatch_->stop();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (loading_ || pageLoop_) {
        // The open command or an all-pages command is between two pages: it stops there and closes
        // the window when its clean-up is done.
        closePending_ = true;
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
}

void TForm1::FormClose() {
    if (closed_ || !shown_)
        return;
    closed_ = true;
    frameWatch_->stop();
    try {
        filterPatterns_.reset();
        SaveWindowState(this, kSettingsFile, 1);
    } catch (...) {
        // a settings file that cannot be written does not keep the window open
    }
    if (engineStarted_) {
        if (pdf_.PdfPage != 0)
            FPDF_ClosePage(pdf_.PdfPage);
        if (pdf_.PdfDocument != 0)
            FPDF_CloseDocument(pdf_.PdfDocument);
        FPDF_DestroyLibrary();
        engineStarted_ = false;
        pdf_ = TPdfState{};
    }
}

void TForm1::btn1Click() {
    close();
}

void TForm1::N5Click() {
    Tf_about about(this);
    Dialogs().ExecModal(about);
}

// ---- opening a document ----------------------------------------------------

void TForm1::N2Click() {
    RunCommand([&] { OpenDocument(); });
}

void TForm1::OpenDocument() {
    // One open at a time, and only while the engine runs (shown, not closed).
    if (loading_ || pageLoop_ || !engineStarted_)
        return;
    if (!OpenDialog1->Execute(this))
        return;
    const QString path = OpenDialog1->FileName();
    setWindowTitle(kProgramCaption + QLatin1Char(' ') + path);
    ThumbStrip1->Clear();
    ImageView1->Clear();
    loading_ = true;
    UpdateCommandStates();
    // Whatever way the command ends, the window leaves the loading state.
    struct TLoadingEnd {
        TForm1* form;
        ~TLoadingEnd() {
            if (form->loading_) {
                form->loading_ = false;
                form->UpdateCommandStates();
            }
        }
    } loadingEnd{this};

    if (pdf_.PdfPage != 0)
        FPDF_ClosePage(pdf_.PdfPage);
    pdf_.PdfPage = 0;
    if (pdf_.PdfDocument != 0)
        FPDF_CloseDocument(pdf_.PdfDocument);
    pdf_.PdfDocument = FPDF_LoadDocument(QFile::encodeName(path).constData(), "");
    if (pdf_.PdfDocument == 0) {
        loading_ = false;
        UpdateCommandStates();
        ShowMessage(this, QStringLiteral("打开pdf文件失败!"));
        return;
    }
    pdf_.PdfPageCount = FPDF_GetPageCount(pdf_.PdfDocument);
    const int pageCount = pdf_.PdfPageCount;
    const QString name = QString::fromStdString(FileNameWithoutExt(path.toStdString(), true));

    ShowProgress(QStringLiteral("正在打开pdf文档,请稍等......"), 1, true, pageCount, false, false,
                 nullptr, false);
    SetProgressText(name, true);

    TPageBitmap bitmap;
    ThumbStrip1->BeginUpdate();
    std::exception_ptr error;
    try {
        const int dpi = ScreenDpi();
        for (int i = 1; i <= pageCount; ++i) {
            StepProgress(-1, -1, true);
            SetProgressText(name + QStringLiteral("......") + QString::number(i) +
                                QLatin1Char('/') + QString::number(pageCount),
                            true);
            QCoreApplication::processEvents();
            if (closePending_)
                break;
            RenderPage(pdf_, bitmap, i - 1, dpi);
            const int k = ThumbStrip1->AppendItem();
            {
                TMemoryStream stream(bitmap.ToBmp());
                ThumbStrip1->SetItemImageFromStream(k, stream);
            }
            ThumbStrip1->SetItemBottomText(k, QStringLiteral("第%1页").arg(i));
        }
    } catch (...) {
        error = std::current_exception();
    }

    ThumbStrip1->EndUpdate();
    bitmap.Clear();
    CloseProgress();
    loading_ = false;
    UpdateCommandStates();
    ThumbStrip1->SetSelectedIndex(0);
    if (closePending_) {
        close();
        return;
    }
    try {
        ShowPage(0);
    } catch (...) {
        if (!error)
            error = std::current_exception();
    }
    if (error)
        std::rethrow_exception(error);
}

// ---- page view -------------------------------------------------------------

void TForm1::ThumbStrip1ImageSelect(int index) {
    RunCommand([&] { ShowPage(index); });
}

bool TForm1::ShowPage(int index, std::vector<std::uint8_t>* bmp) {
    if (ThumbStrip1->Tag() == 1)
        return false; // a run is in progress
    ThumbStrip1->SetTag(1);
    struct TResetTag {
        TThumbStrip* strip;
        ~TResetTag() { strip->SetTag(0); }
    } resetTag{ThumbStrip1};

    if (!HasPages())
        return false;
    int angle = 0;
    int width = 0;
    int height = 0;
    if (!ReadInteger(e_xz, angle) || !ReadInteger(e_width, width) || !ReadInteger(e_height, height))
        return false;
    const int mode = cb_cut->currentIndex();
    // While the user types, the box can hold 0 or a negative number for a
    // moment: the page waits for a usable box.
    if ((mode == 1 || mode == 2) && (width < 1 || height < 1))
        return false;

    TPageBitmap bitmap;
    RenderPage(pdf_, bitmap, index, ScreenDpi());
    ProcessPage(bitmap, angle,
                mode == 1   ? TSizeMode::Crop
                : mode == 2 ? TSizeMode::Scale
                            : TSizeMode::Keep,
                width, height);
    TMemoryStream stream(bitmap.ToBmp());
    bitmap.Clear();
    ImageView1->LoadBitmapStream(stream);
    ImageView1->SetZoom(100);
    UpdateZoomLabel();
    if (bmp != nullptr)
        *bmp = std::move(stream.Data());
    return true;
}

void TForm1::e_xzChange() {
    ThumbStrip1ImageSelect(ThumbStrip1->SelectedIndex());
}

void TForm1::e_widthChange() {
    if (cb_cut->currentIndex() != 0)
        ThumbStrip1ImageSelect(ThumbStrip1->SelectedIndex());
}

// ---- zoom ------------------------------------------------------------------

void TForm1::UpdateZoomLabel() {
    Panel2->setText(QStringLiteral("显示比例:") + QString::number(ImageView1->Zoom(), 'g', 15) +
                    QLatin1Char('%'));
}

void TForm1::N12Click() {
    if (!HasPages())
        return;
    ImageView1->Fit();
    UpdateZoomLabel();
}

void TForm1::N13Click() {
    if (!HasPages())
        return;
    ImageView1->FitToWidth();
    UpdateZoomLabel();
}

void TForm1::N14Click() {
    if (!HasPages())
        return;
    ImageView1->FitToHeight();
    UpdateZoomLabel();
}

void TForm1::N15Click() {
    if (!HasPages())
        return;
    ImageView1->SetZoom(100);
    UpdateZoomLabel();
}

void TForm1::N16Click() {
    if (!HasPages() || ImageView1->Zoom() > 500)
        return;
    ImageView1->SetZoom(ImageView1->Zoom() + 10);
    UpdateZoomLabel();
}

void TForm1::N17Click() {
    if (!HasPages() || ImageView1->Zoom() <= 10)
        return;
    ImageView1->SetZoom(ImageView1->Zoom() - 10);
    UpdateZoomLabel();
}

void TForm1::ImageView1ZoomIn() {
    UpdateZoomLabel();
}

void TForm1::pm1Popup(bool* cancel) {
    if (!HasPages())
        *cancel = true;
}

// ---- saving the shown page and every page as images -----------------------

void TForm1::btn_saveClick() {
    RunCommand([&] { SaveShownPage(); });
}

void TForm1::bmp2Click() {
    RunCommand([&] { SaveAllPages(0); });
}

void TForm1::jpg1Click() {
    RunCommand([&] { SaveAllPages(1); });
}

void TForm1::png1Click() {
    RunCommand([&] { SaveAllPages(2); });
}

void TForm1::tif1Click() {
    RunCommand([&] { SaveAllPages(3); });
}

void TForm1::gif1Click() {
    RunCommand([&] { SaveAllPages(4); });
}

void TForm1::jp21Click() {
    RunCommand([&] { SaveAllPages(5); });
}

void TForm1::pdf2Click() {
    RunCommand([&] { SaveAllPages(6); });
}

void TForm1::SaveShownPage() {
    if (!HasPages())
        return;
    if (!SaveImageDialog1->Execute(this))
        return;
    const QString fileName = SaveImageDialog1->FileName();
    const std::string extension = FileExtension(fileName.toStdString(), true);
    const TSaveFormat* format = SaveFormatOf(extension);
    if (format == nullptr) {
        // Only the seven extensions of the filter have a writer: a name like
        // report.jpeg or report.tiff writes nothing, and the user is told so.
        ShowMessage(this, QStringLiteral("不支持的文件类型: ") +
                              (extension.empty() ? QStringLiteral("(无扩展名)")
                                                 : QString::fromStdString(extension)));
        return;
    }
    const TFormatSettings& settings = exportSettings_.Format;
    if (settings.Empty()) {
        (ImageView1->IO().*format->Save)(fileName.toStdString());
    } else {
        // The format settings work on copies: the viewer keeps its page and
        // its save settings for the next plain save.
        const std::string formatName = format->Preset;
        try {
            CheckFormatSettings(settings, formatName);
        } catch (const EUtilError& e) {
            ShowMessage(this, QStringLiteral("导出设置不适用于%1格式: ")
                                      .arg(QString::fromStdString(formatName)) +
                                  QString::fromUtf8(e.what()));
            return;
        }
        TImageBuffer buffer(ImageView1->Buffer());
        TImageIO io(&buffer);
        io.Params() = ImageView1->IO().Params();
        ConvertForSettings(settings, formatName, buffer);
        ApplyFormatSettings(settings, formatName, io.Params());
        (io.*format->Save)(fileName.toStdString());
    }
    ShowMessage(this, QStringLiteral("保存完毕!\r") + fileName);
}

void TForm1::SaveAllPages(int row) {
    if (!HasPages() || loading_ || pageLoop_)
        return;
    const TSaveFormat& format = kSaveFormats[row];
    if (!exportSettings_.IsDefault()) {
        // Settings that do not fit the format or the document are refused
        // before anything is asked or written.
        const QString problem =
            ExportSettingsProblem(exportSettings_, format.Preset, pdf_.PdfPageCount);
        if (!problem.isEmpty()) {
            ShowMessage(this, problem);
            return;
        }
    }
    if (pdf_.PdfPageCount <= 1) {
        // One page: the user names the file, with the format preselected.
        SaveImageDialog1->SetDefaultExt(QString::fromLatin1(format.Preset));
        SaveImageDialog1->SetFilterIndex(
            static_cast<int>(FilterPatterns().indexOf(QString::fromLatin1(format.Pattern))) + 1);
        SaveShownPage();
        return;
    }
    const QString chosen = BrowseForFolder(QStringLiteral("请选择输出目录"), QString(), this, true);
    if (chosen.isEmpty())
        return;
    const std::string folder = chosen.toStdString();
    if (!exportSettings_.IsDefault()) {
        ExportPages(row, folder);
        return;
    }
    const std::string name = FileNameWithoutExt(OpenDialog1->FileName().toStdString(), false);
    const std::string extension = format.Extension;
    const int pageCount = pdf_.PdfPageCount;
    const QString total = QString::number(pageCount);

    const auto progressText = [&](int i) {
        return QStringLiteral("共") + total + QStringLiteral("页,正在处理第") + QString::number(i) +
               QStringLiteral("页,请等待......");
    };
    const bool finished = RunPageLoop([&] {
        // Each page goes through the page view as the user would see it;
        // its file is written on the writer's thread while the next page
        // renders here. The writer starts from the viewer's save settings.
        TPageWriter writer(format.Save, ImageView1->IO().Params());
        // Pending events (the user's input, paints) are handled between two
        // pages, at most once per frame of a 60 Hz screen: pages come faster
        // than that, and painting the window for each of them would cost
        // more than rendering it.
        QElapsedTimer sinceEvents;
        try {
            for (int i = 1; i <= pageCount; ++i) {
                Panel2->setText(progressText(i));
                if (!sinceEvents.isValid() || sinceEvents.elapsed() >= kFrameMs) {
                    QCoreApplication::processEvents();
                    sinceEvents.start();
                }
                if (closePending_)
                    break;
                ThumbStrip1->SetSelectedIndex(i - 1);
                // A field that holds no usable number leaves the previous page
                // in the viewer: rather than save it under this page's name, stop
                // (once the pages before it are written).
                TPageToSave page{i, folder + name + "_" + std::to_string(i) + extension, {}};
                bool shown = false;
                try {
                    shown = ShowPage(i - 1, &page.Bmp);
                } catch (...) {
                    // The pages before this one are written first; a failure
                    // there is the one to report.
                    writer.Finish();
                    throw;
                }
                if (!shown) {
                    writer.Finish();
                    throw std::runtime_error(
                        (QStringLiteral("第%1页未能处理: 旋转角度、宽度或高度不是有效的数字!")
                             .arg(i))
                            .toStdString());
                }
                // The page view labels the zoom; the status bar goes on showing
                // the progress while the file is written.
                Panel2->setText(progressText(i));
                writer.Put(std::move(page));
            }
            // Closing the window stops the run at the next page; the pages
            // handed over are written first.
            writer.Finish();
        } catch (const EPageSaveError& e) {
            // The command ends at the page that failed: the strip, the viewer
            // and the status bar go back to it for the error box.
            const int failed = e.Page();
            ThumbStrip1->SetSelectedIndex(failed - 1);
            try {
                ShowPage(failed - 1);
            } catch (...) {
                // The page showed once already; the save's error is the one to report.
            }
            Panel2->setText(progressText(failed));
            throw;
        }
    });
    if (!finished)
        return;
    Panel2->setText(QStringLiteral("共") + total + QStringLiteral("页,第") + total +
                    QStringLiteral("页"));
    ShowMessage(
        this, QStringLiteral("保存完毕!\r") +
                  QString::fromStdString(folder + name + "_1" + extension) + QStringLiteral("至") +
                  QString::fromStdString(name + "_" + std::to_string(pageCount) + extension));
}

void TForm1::ExportPages(int row, const std::string& folder) {
    const TSaveFormat& format = kSaveFormats[row];
    const std::string formatName = format.Preset;
    const TExportSettings settings = exportSettings_;
    const int pageCount = pdf_.PdfPageCount;
    std::vector<int> pages;
    if (settings.Pages.trimmed().isEmpty()) {
        for (int i = 1; i <= pageCount; ++i)
            pages.push_back(i);
    } else {
        pages = ParsePageList(settings.Pages.trimmed().toStdString(), pageCount);
    }
    if (pages.empty())
        throw std::runtime_error(QStringLiteral("页面范围中没有页面!").toStdString());
    const TNamePattern names(settings.NamePattern.toStdString());
    const std::string name = FileNameWithoutExt(OpenDialog1->FileName().toStdString(), false);

    // The page view's processing, as the top bar says.
    int angle = 0;
    int width = 0;
    int height = 0;
    const int mode = cb_cut->currentIndex();
    if (!ReadInteger(e_xz, angle) || !ReadInteger(e_width, width) ||
        !ReadInteger(e_height, height) || ((mode == 1 || mode == 2) && (width < 1 || height < 1)))
        throw std::runtime_error(
            QStringLiteral("旋转角度、宽度或高度不是有效的数字!").toStdString());
    const TSizeMode sizeMode = mode == 1   ? TSizeMode::Crop
                               : mode == 2 ? TSizeMode::Scale
                                           : TSizeMode::Keep;

    const QString total = QString::number(pages.size());
    const auto progressText = [&](std::size_t k) {
        return QStringLiteral("共") + total + QStringLiteral("页,正在处理第") +
               QString::number(k + 1) + QStringLiteral("页,请等待......");
    };
    const std::string singlePath = folder + name + format.Extension;
    std::vector<std::string> files;
    const bool finished = RunPageLoop([&] {
        // The writer starts from the viewer's save settings, as the plain
        // export does; the format settings ready each page on its thread.
        TImageBuffer defaults;
        TImageIO defaultIO(&defaults);
        defaultIO.Params() = ImageView1->IO().Params();
        std::unique_ptr<TMultiPageSave> single;
        if (settings.MultiPage)
            single = formatName == "tif"
                         ? TMultiPageSave::CreateTIFF(singlePath,
                                                      static_cast<std::int32_t>(pages.size()))
                         : TMultiPageSave::CreatePDF(singlePath,
                                                     static_cast<std::int32_t>(pages.size()),
                                                     TPdfPageSizing::ImageResolution);
        TPageWriter::TPrepare prepare;
        if (!settings.Format.Empty())
            prepare = [&settings, formatName](TImageBuffer& buffer, TImageParams& params) {
                ConvertForSettings(settings.Format, formatName, buffer);
                ApplyFormatSettings(settings.Format, formatName, params);
            };
        TPageWriter writer(single ? TPageWriter::TSaveFunction(
                                        [&single](TImageIO& io, const std::string&) {
                                            single->AddPage(io);
                                        })
                                  : TPageWriter::TSaveFunction(
                                        [save = format.Save](TImageIO& io, const std::string& path) {
                                            (io.*save)(path);
                                        }),
                           defaultIO.Params(), std::move(prepare));
        TPageBitmap bitmap;
        QElapsedTimer sinceEvents;
        for (std::size_t k = 0; k < pages.size(); ++k) {
            Panel2->setText(progressText(k));
            if (!sinceEvents.isValid() || sinceEvents.elapsed() >= kFrameMs) {
                QCoreApplication::processEvents();
                sinceEvents.start();
            }
            if (closePending_)
                break;
            const int page = pages[k];
            TPageToSave item{page, folder + names.FileName(name, page, format.Extension), {}};
            try {
                RenderPage(pdf_, bitmap, page - 1, settings.Dpi);
                ProcessPage(bitmap, angle, sizeMode, width, height);
                // The resolution goes into the files; at 96 dpi they are the
                // plain export's.
                item.Bmp = bitmap.ToBmp(settings.Dpi == 96 ? 0 : settings.Dpi);
                bitmap.Clear();
            } catch (...) {
                // The pages before this one are written first; a failure
                // there is the one to report.
                bitmap.Clear();
                writer.Finish();
                throw;
            }
            files.push_back(item.Path);
            writer.Put(std::move(item));
        }
        writer.Finish();
        if (single && !closePending_)
            single->Finish(defaultIO);
    });
    if (!finished)
        return;
    Panel2->setText(QStringLiteral("共") + total + QStringLiteral("页,第") + total +
                    QStringLiteral("页"));
    if (settings.MultiPage) {
        ShowMessage(this, QStringLiteral("保存完毕!\r") + QString::fromStdString(singlePath));
        return;
    }
    ShowMessage(this, QStringLiteral("保存完毕!\r") + QString::fromStdString(files.front()) +
                          QStringLiteral("至") +
                          QString::fromStdString(FileNameWithoutExt(files.back(), true)));
}

void TForm1::N25Click() {
    RunCommand([&] {
        TExportDialog dialog(this);
        dialog.SetSettings(exportSettings_);
        if (Dialogs().ExecModal(dialog) != QDialog::Accepted)
            return;
        exportSettings_ = dialog.Settings();
        // Kept at once, beside the window's own keys; a settings file that
        // never held other settings than the defaults stays as it is.
        TIniFile ini(SettingsPath(kSettingsFile));
        if (exportSettings_.IsDefault() && !ini.HasKey(kExportSection, QStringLiteral("dpi")))
            return;
        WriteExportSettings(ini, exportSettings_);
        ini.Save();
    });
}

bool TForm1::RunPageLoop(const std::function<void()>& body) {
    pageLoop_ = true;
    struct TLoopEnd {
        TForm1* form;
        ~TLoopEnd() {
            if (!form->pageLoop_)
                return;
            form->pageLoop_ = false;
            // Ended by an error: the window closes once the error is shown.
            if (form->closePending_)
                QMetaObject::invokeMethod(form, &QWidget::close, Qt::QueuedConnection);
        }
    } loopEnd{this};
    body();
    pageLoop_ = false;
    if (closePending_) {
        close();
        return false;
    }
    return true;
}

// ---- page text -------------------------------------------------------------

void TForm1::N8Click() {
    RunCommand([&] { SavePageText(); });
}

void TForm1::N9Click() {
    RunCommand([&] { SaveAllText(); });
}

void TForm1::SavePageText() {
    if (!HasPages())
        return;
    if (!SaveDialog1->Execute(this))
        return;
    const QString fileName = SaveDialog1->FileName();
    const int index = ThumbStrip1->SelectedIndex();
    const int length = FPDFText_PageToText(pdf_.PdfDocument, index, nullptr, 0, 0);
    if (length <= 0) {
        ShowMessage(this, QStringLiteral("内容为空,无须保存!"));
        return;
    }
    std::vector<FPDF_WCHAR> text(static_cast<std::size_t>(length));
    const int got = FPDFText_PageToText(pdf_.PdfDocument, index, text.data(), length, 0);
    text.resize(static_cast<std::size_t>(std::clamp(got, 0, length)));
    // The file holds the page in GBK; what GBK cannot write becomes "?".
    // WriteTextFile raises when the file cannot be made or written.
    WriteTextFile(Utf16ToGbk(std::span<const std::uint16_t>(text)), fileName.toStdString(), 0);
    ShowMessage(this, QStringLiteral("保存完毕!\r") + fileName);
}

void TForm1::SaveAllText() {
    if (!HasPages())
        return;
    if (!SaveDialog1->Execute(this))
        return;
    const QString source = OpenDialog1->FileName();
    const QString target = SaveDialog1->FileName();
    // The engine reads the document again from its file and writes every
    // page's text itself.
    if (!FPDFText_PDFToText(QFile::encodeName(source).constData(),
                            QFile::encodeName(target).constData(), 0, "")) {
        throw std::runtime_error(
            (QStringLiteral("提取文本失败: ") + QString::fromUtf8(FPDF_GetLastErrorText()) +
             QStringLiteral("\npdf文件: ") + source + QStringLiteral("\n文本文件: ") + target)
                .toStdString());
    }
    const FPDF_TEXTSUMMARY summary = FPDFText_GetLastSummary();
    if (!summary.has_text && summary.unreadable == 0) {
        // Nothing was written, as for a page without text.
        ShowMessage(this, QStringLiteral("内容为空,无须保存!"));
        return;
    }
    if (summary.unreadable > 0) {
        // The text of the pages that could be read is saved; the user learns
        // which are missing.
        const QString missing =
            QStringLiteral("第%1页无法读取").arg(summary.first_unreadable) +
            (summary.unreadable > 1 ? QStringLiteral("(共%1页)").arg(summary.unreadable)
                                    : QString());
        if (!summary.has_text)
            throw std::runtime_error(
                (QStringLiteral("提取文本失败: ") + missing + QStringLiteral("\npdf文件: ") + source)
                    .toStdString());
        ShowMessage(this, QStringLiteral("保存完毕!\r") + target + QStringLiteral("\r") + missing);
        return;
    }
    ShowMessage(this, QStringLiteral("保存完毕!\r") + target);
}

// ---- images on the pages ---------------------------------------------------

void TForm1::N10Click() {
    RunCommand([&] { ExtractImages(false); });
}

void TForm1::N11Click() {
    RunCommand([&] { ExtractImages(true); });
}

void TForm1::ExtractImages(bool allPages) {
    if (!HasPages() || (allPages && (loading_ || pageLoop_)))
        return;
    const QString chosen =
        BrowseForFolder(QStringLiteral("请选择输出路径"), QString(), nullptr, false);
    if (chosen.isEmpty())
        return;
    const std::string folder = chosen.toStdString();
    const std::string name = FileNameWithoutExt(OpenDialog1->FileName().toStdString(), false);
    const int dpi = ScreenDpi();
    int counter = 0; // runs on over all pages
    TPageBitmap page;

    if (!allPages) {
        CutPageImages(page, ThumbStrip1->SelectedIndex(), dpi, folder, name, counter);
    } else {
        const QString busy = QStringLiteral("正在提取,请稍等......");
        const bool finished = RunPageLoop([&] {
            struct TClearStatus {
                QLabel* panel;
                ~TClearStatus() { panel->setText(QString()); }
            } clearStatus{Panel2};
            Panel2->setText(busy);
            QCoreApplication::processEvents();
            if (closePending_)
                return;
            const int count = ThumbStrip1->ItemCount();
            for (int i = 1; i <= count; ++i) {
                Panel2->setText(busy + QString::number(i) + QLatin1Char('/') +
                                QString::number(count));
                QCoreApplication::processEvents();
                if (closePending_)
                    return;
                CutPageImages(page, i - 1, dpi, folder, name, counter);
            }
        });
        if (!finished)
            return;
    }
    page.Clear();
    if (counter == 0)
        ShowMessage(this, QStringLiteral("没有图片,无需保存!"));
    else
        ShowMessage(this, QStringLiteral("保存完毕!\r\n") + chosen);
}

void TForm1::CutPageImages(TPageBitmap& page, int index, int dpi, const std::string& folder,
                           const std::string& name, int& counter) {
    RenderPage(pdf_, page, index, dpi);
    // RenderPage takes the first or last page for an index out of range.
    const int pageNumber = std::clamp(index, 0, pdf_.PdfPageCount - 1) + 1;
    for (const TImageBox& box : PageImageBoxes(pdf_.PdfPage, dpi)) {
        const std::string path = folder + name + "_" + std::to_string(pageNumber) + "_" +
                                 std::to_string(counter + 1) + ".bmp";
        WriteFileBytes(path, CutOutBox(page, box, pageNumber).ToBmp());
        ++counter;
    }
}

// ---- images as stored -----------------------------------------------------

void TForm1::N27Click() {
    RunCommand([&] { SaveStoredImages(false); });
}

void TForm1::N28Click() {
    RunCommand([&] { SaveStoredImages(true); });
}

void TForm1::SaveStoredImages(bool allPages) {
    if (!HasPages() || (allPages && (loading_ || pageLoop_)))
        return;
    const QString chosen =
        BrowseForFolder(QStringLiteral("请选择输出路径"), QString(), nullptr, false);
    if (chosen.isEmpty())
        return;
    TStoredImageSaver saver(chosen.toStdString(),
                            FileNameWithoutExt(OpenDialog1->FileName().toStdString(), false),
                            false);
    if (!allPages) {
        const int index = std::clamp(ThumbStrip1->SelectedIndex(), 0, pdf_.PdfPageCount - 1);
        saver.SavePage(pdf_, index + 1);
    } else {
        const QString busy = QStringLiteral("正在提取,请稍等......");
        const bool finished = RunPageLoop([&] {
            struct TClearStatus {
                QLabel* panel;
                ~TClearStatus() { panel->setText(QString()); }
            } clearStatus{Panel2};
            const int count = ThumbStrip1->ItemCount();
            for (int i = 1; i <= count; ++i) {
                Panel2->setText(busy + QString::number(i) + QLatin1Char('/') +
                                QString::number(count));
                QCoreApplication::processEvents();
                if (closePending_)
                    return;
                saver.SavePage(pdf_, i);
            }
        });
        if (!finished)
            return;
    }
    if (saver.FilesWritten() == 0) {
        ShowMessage(this, QStringLiteral("没有图片,无需保存!"));
        return;
    }
    QString text = QStringLiteral("保存完毕!\r\n") + chosen;
    for (const std::string& note : saver.Notes())
        text += QStringLiteral("\r\n") + QString::fromStdString(note);
    ShowMessage(this, text);
}

} // namespace pagora

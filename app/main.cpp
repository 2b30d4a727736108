#include "app/main.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include "app/Dialogs.h"
#include "app/Folders.h"
#include "app/ImageView.h"
#include "app/IniFile.h"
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
#include "util/PagePipeline.h"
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

// The format of a lower-case extension with its dot, as the image save
// dialog's filter names them; nullptr for none.
const TExportFormat* SaveFormatOf(std::string_view extension) {
    for (const TExportFormat& format : ExportFormats())
        if (extension == format.Extension)
            return &format;
    return nullptr;
}

// The format's pattern in the image save dialog's filter, "*.png".
QString FilterPattern(const TExportFormat& format) {
    return QStringLiteral("*.") + QString::fromLatin1(format.Name);
}

// "共N页,正在处理第K页,请等待......", the status bar of an all-pages run.
QString ProgressText(std::size_t total, std::size_t k) {
    return QStringLiteral("共") + QString::number(total) + QStringLiteral("页,正在处理第") +
           QString::number(k) + QStringLiteral("页,请等待......");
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
    CreateShortcuts();
    Connect();
    setAcceptDrops(true);
    resize(928, 480);
    UpdateCommandStates();
}

TForm1::~TForm1() {
    // A window destroyed without having been closed still lets go of the
    // engine: the document closes, then the engine (members end in that
    // order).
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
    // At the status bar's right end: a rotation the settings file brought
    // back while its field is hidden, so that turned pages have a reason.
    lbl_rotation = MakeLabel(QStringLiteral("lbl_rotation"), QString(), Panel2);
    lbl_rotation->setVisible(false);
    auto* statusRow = new QHBoxLayout(Panel2);
    statusRow->setContentsMargins(6, 0, 6, 0);
    statusRow->addStretch(1);
    statusRow->addWidget(lbl_rotation);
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
    N26->addSeparator();
    N32 = MakeItem(QStringLiteral("N32"), QStringLiteral("遮罩存为透明通道"), N26);
    N32->setCheckable(true);
    N25 = MakeItem(QStringLiteral("N25"), QStringLiteral("导出设置..."), N1);
    N29 = MakeSubmenu(QStringLiteral("N29"), QStringLiteral("最近打开的文件"), N1);

    N18 = MakeSubmenu(QStringLiteral("N18"), QStringLiteral("视图"), MainMenu1);
    N19 = MakeItem(QStringLiteral("N19"), QStringLiteral("整页"), N18);
    N20 = MakeItem(QStringLiteral("N20"), QStringLiteral("适合宽度"), N18);
    N21 = MakeItem(QStringLiteral("N21"), QStringLiteral("适合高度"), N18);
    N22 = MakeItem(QStringLiteral("N22"), QStringLiteral("实际大小"), N18);
    N23 = MakeItem(QStringLiteral("N23"), QStringLiteral("放大"), N18);
    N24 = MakeItem(QStringLiteral("N24"), QStringLiteral("缩小"), N18);

    N18->addSeparator();
    N30 = MakeItem(QStringLiteral("N30"), QStringLiteral("翻页时保持缩放"), N18);
    N30->setCheckable(true);
    N31 = MakeItem(QStringLiteral("N31"), QStringLiteral("重置旋转角度"), N18);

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
    connect(N30, &QAction::triggered, this, &TForm1::N30Click);
    connect(N32, &QAction::triggered, this, &TForm1::N32Click);
    connect(N31, &QAction::triggered, this, &TForm1::N31Click);
    connect(actSavePage, &QAction::triggered, this, &TForm1::btn_saveClick);
    connect(actSaveAll, &QAction::triggered, this, [this] {
        if (bmp1->isEnabled())
            bmp1->popup(mapToGlobal(QPoint(MainMenu1->x() + 20, MainMenu1->height())));
    });
    connect(actQuit, &QAction::triggered, this, &QWidget::close);
    connect(actGoToPage, &QAction::triggered, this, &TForm1::actGoToPageClick);
    connect(actCancel, &QAction::triggered, this, [this] {
        if (loading_ || pageLoop_)
            cancelRequested_ = true;
    });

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

void TForm1::CreateShortcuts() {
    N2->setShortcut(QKeySequence::Open);
    N22->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    N23->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
    N24->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus));
    // The context menu's twins of the view menu's items show the keys too,
    // without taking them a second time.
    N15->setShortcut(N22->shortcut());
    N16->setShortcut(N23->shortcut());
    N17->setShortcut(N24->shortcut());
    for (QAction* twin : {N15, N16, N17})
        twin->setShortcutContext(Qt::WidgetShortcut);
    const auto make = [this](const char* name, const QKeySequence& keys) {
        auto* action = new QAction(this);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(keys);
        addAction(action);
        return action;
    };
    actSavePage = make("actSavePage", QKeySequence(Qt::CTRL | Qt::Key_S));
    actSaveAll = make("actSaveAll", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    actQuit = make("actQuit", QKeySequence(Qt::CTRL | Qt::Key_Q));
    actGoToPage = make("actGoToPage", QKeySequence(Qt::CTRL | Qt::Key_G));
    actCancel = make("actCancel", QKeySequence(Qt::Key_Escape));
    ImageView1->installEventFilter(this);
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
    for (QAction* item : {N19, N20, N21, N22, N23, N24, actGoToPage})
        item->setEnabled(documentReady);
    // The commands that write files wait for a running all-pages command, and
    // so does the open.
    const bool idle = !loading_ && !pageLoop_;
    btn_save->setEnabled(documentReady && !pageLoop_);
    actSavePage->setEnabled(documentReady && !pageLoop_);
    for (QMenu* submenu : {bmp1, N7, pdf1, N26})
        submenu->setEnabled(documentReady && !pageLoop_);
    actSaveAll->setEnabled(documentReady && !pageLoop_);
    N25->setEnabled(!pageLoop_);
    N29->setEnabled(idle && !recentFiles_.isEmpty());
    actCancel->setEnabled(!idle);
    N2->setEnabled(idle);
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
    RunCommand([&] {
        const TIniFile ini(SettingsPath(kSettingsFile));
        exportSettings_ = ReadExportSettings(ini);
        lastOutputFolder_ =
            ini.ReadString(kFoldersSection, QStringLiteral("LastOutput"), QString());
        lastSaveFolder_ = ini.ReadString(kFoldersSection, QStringLiteral("LastSave"), QString());
        recentFiles_.clear();
        for (int i = 1; i <= kRecentFiles; ++i) {
            const QString path =
                ini.ReadString(kRecentSection, QStringLiteral("File%1").arg(i), QString());
            if (!path.isEmpty() && !recentFiles_.contains(path))
                recentFiles_.append(path);
        }
    });
    FillRecentMenu();
    RunCommand([&] {
        const TIniFile ini(SettingsPath(kSettingsFile));
        N30->setChecked(ini.ReadBool(kViewSection, QStringLiteral("KeepZoom"), false));
        N32->setChecked(ini.ReadBool(kImagesSection, QStringLiteral("WithMasks"), false));
    });
    UpdateRotationNotice();
    setWindowTitle(kProgramCaption);
    SetApplicationTitle(kProgramCaption);
    engine_.emplace();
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
    document_.Close();
    engine_.reset();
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

void TForm1::OpenFile(const QString& path) {
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    if (path.isEmpty())
        return;
    if (loading_ || pageLoop_ || !engine_) {
        // Opened when the command that runs now ends (see RunCommand's end
        // of an open or a page loop); a later file replaces a waiting one.
        pendingOpen_ = path;
        QTimer::singleShot(100, this, [this] {
            if (!pendingOpen_.isEmpty() && !closed_)
                OpenFile(std::exchange(pendingOpen_, QString()));
        });
        return;
    }
    RunCommand([&] { OpenDocument(&path); });
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) {
            event->acceptProposedAction();
            return;
        }
}

void TForm1::dropEvent(QDropEvent* event) {
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) {
            event->acceptProposedAction();
            // After the drop has ended: the open shows its own progress.
            const QString path = url.toLocalFile();
            QTimer::singleShot(0, this, [this, path] { OpenFile(path); });
            return;
        }
}

void TForm1::RememberRecentFile(const QString& path) {
    recentFiles_.removeAll(path);
    recentFiles_.prepend(path);
    while (recentFiles_.size() > kRecentFiles)
        recentFiles_.removeLast();
    TIniFile ini(SettingsPath(kSettingsFile));
    for (int i = 0; i < kRecentFiles; ++i)
        ini.WriteString(kRecentSection, QStringLiteral("File%1").arg(i + 1),
                        i < recentFiles_.size() ? recentFiles_[i] : QString());
    ini.Save();
    FillRecentMenu();
}

QString TForm1::RememberOutputFolder(const QString& folder) {
    if (folder.isEmpty() || folder == lastOutputFolder_)
        return folder;
    lastOutputFolder_ = folder;
    RunCommand([&] {
        TIniFile ini(SettingsPath(kSettingsFile));
        ini.WriteString(kFoldersSection, QStringLiteral("LastOutput"), folder);
        ini.Save();
    });
    return folder;
}

void TForm1::FillRecentMenu() {
    N29->clear();
    for (int i = 0; i < recentFiles_.size(); ++i) {
        const QString path = recentFiles_[i];
        // "&1 name", the number as the item's key (10 as 0).
        QAction* item =
            N29->addAction(QStringLiteral("&%1 ").arg((i + 1) % 10) +
                           QString(path).replace(QLatin1Char('&'), QStringLiteral("&&")));
        item->setObjectName(QStringLiteral("recent%1").arg(i + 1));
        connect(item, &QAction::triggered, this, [this, path] { OpenFile(path); });
    }
    N29->setEnabled(!recentFiles_.isEmpty());
}

void TForm1::OpenDocument(const QString* chosen) {
    // One open at a time, and only while the engine runs (shown, not closed).
    if (loading_ || pageLoop_ || !engine_)
        return;
    if (chosen != nullptr)
        OpenDialog1->SetFileName(*chosen);
    else if (!OpenDialog1->Execute(this))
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

    try {
        document_.Open(QFile::encodeName(path).toStdString());
    } catch (const EOpenError& e) {
        loading_ = false;
        UpdateCommandStates();
        ShowMessage(this, QString::fromUtf8(e.what()));
        return;
    }
    RememberRecentFile(QFileInfo(path).absoluteFilePath());
    const int pageCount = pdf_.PdfPageCount;
    const QString name = QString::fromStdString(FileNameWithoutExt(path.toStdString(), true));

    cancelRequested_ = false;
    ShowProgress(QStringLiteral("正在打开pdf文档,请稍等......"), 1, true, pageCount, false, false,
                 nullptr, false);
    SetProgressText(name, true);
    // The progress window's Cancel button (and Esc) end the open after the
    // pages made so far.
    SetProgressCancel([this] { cancelRequested_ = true; });

    // Page 1 is rendered here and shown in the viewer as soon as it is made;
    // the others are rendered on every core, each render worker with its own
    // renderer of the document, and the strip gets them in page order as they
    // come, redrawn at most once per frame. The pages made so far can be
    // chosen while the others are being made.
    ThumbStrip1->BeginUpdate();
    QElapsedTimer sinceStripUpdate;
    bool firstShown = false;
    std::exception_ptr error;
    // Puts page i (from 1) into the strip.
    const auto addThumbnail = [&](int i, QImage thumb) {
        StepProgress(-1, -1, true);
        SetProgressText(name + QStringLiteral("......") + QString::number(i) + QLatin1Char('/') +
                            QString::number(pageCount),
                        true);
        const int k = ThumbStrip1->AppendItem();
        ThumbStrip1->SetItemImage(k, std::move(thumb));
        ThumbStrip1->SetItemBottomText(k, QStringLiteral("第%1页").arg(i));
        if (i == 1 || sinceStripUpdate.elapsed() >= kFrameMs) {
            ThumbStrip1->EndUpdate();
            if (i == 1) {
                ThumbStrip1->SetSelectedIndex(0);
                try {
                    firstShown = ShowPage(0);
                } catch (...) {
                    // Shown (and reported) once the open has ended.
                }
            }
            ThumbStrip1->BeginUpdate();
            sinceStripUpdate.start();
        }
    };
    try {
        const int dpi = ScreenDpi();
        QCoreApplication::processEvents();
        if (!closePending_ && !cancelRequested_) {
            TPageBitmap first;
            RenderPage(pdf_, first, 0, dpi);
            TMemoryStream stream(first.ToBmp());
            first.Clear();
            addThumbnail(1, TThumbStrip::Thumbnail(stream));
        }
        const int workers = HardwareWorkers();
        std::vector<std::unique_ptr<TPageRenderer>> renderers;
        for (int k = 0; k < workers; ++k)
            renderers.push_back(std::make_unique<TPageRenderer>(pdf_));
        // Thumbnails made and not yet in the strip, by item (page 2 is item
        // 0). The save workers reduce the pages, so that the window's thread
        // only puts the thumbnails in.
        std::mutex madeMutex;
        std::map<std::size_t, QImage> made;
        TPagePipeline pipeline(
            {workers, workers, 2 * static_cast<std::size_t>(workers)},
            [&](int worker, std::size_t item) {
                TPageBitmap bitmap;
                RenderPage(*renderers[static_cast<std::size_t>(worker)], bitmap,
                           static_cast<int>(item) + 1, dpi);
                return bitmap.ToBmp();
            },
            [&](int, std::size_t item, std::vector<std::uint8_t> bmp, TPagePipeline::TTurn&) {
                TMemoryStream stream(std::move(bmp));
                QImage thumb = TThumbStrip::Thumbnail(stream);
                std::lock_guard lock(madeMutex);
                made[item] = std::move(thumb);
            });
        pipeline.SetAdmit([&](std::size_t) {
            QCoreApplication::processEvents();
            return !closePending_ && !cancelRequested_;
        });
        std::size_t shown = 0;
        pipeline.SetDone([&](std::size_t done) {
            for (; shown < done; ++shown) {
                QImage thumb;
                {
                    std::lock_guard lock(madeMutex);
                    thumb = std::move(made[shown]);
                    made.erase(shown);
                }
                addThumbnail(static_cast<int>(shown) + 2, std::move(thumb));
            }
        });
        if (ThumbStrip1->ItemCount() == 1 && pageCount > 1)
            error = pipeline.Run(static_cast<std::size_t>(pageCount - 1)).Failure;
    } catch (...) {
        error = std::current_exception();
    }

    ThumbStrip1->EndUpdate();
    CloseProgress();
    const int loaded = ThumbStrip1->ItemCount();
    const bool cancelled = cancelRequested_ && loaded < pageCount;
    if (cancelled) {
        // The document is the pages made: the commands work on those.
        pdf_.PdfPageCount = loaded;
    }
    loading_ = false;
    UpdateCommandStates();
    if (closePending_) {
        close();
        return;
    }
    if (!firstShown) {
        ThumbStrip1->SetSelectedIndex(0);
        try {
            ShowPage(0);
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
    }
    if (cancelled)
        Panel2->setText(QStringLiteral("已取消打开: 共%1页,已载入%2页").arg(pageCount).arg(loaded));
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
    // The list's rows are the size modes in their order.
    const auto mode = static_cast<TSizeMode>(cb_cut->currentIndex());
    // While the user types, the box can hold 0 or a negative number for a
    // moment: the page waits for a usable box.
    if (mode != TSizeMode::Keep && (width < 1 || height < 1))
        return false;

    TPageBitmap bitmap;
    RenderPage(pdf_, bitmap, index, ScreenDpi());
    ProcessPage(bitmap, angle, mode, width, height);
    TMemoryStream stream(bitmap.ToBmp());
    bitmap.Clear();
    ImageView1->LoadBitmapStream(stream);
    const TZoomMode zoomMode = N30->isChecked() ? zoomMode_ : TZoomMode::Percent;
    const double zoom = ImageView1->Zoom();
    switch (zoomMode) {
    case TZoomMode::FitPage:
        ImageView1->Fit();
        break;
    case TZoomMode::FitWidth:
        ImageView1->FitToWidth();
        break;
    case TZoomMode::FitHeight:
        ImageView1->FitToHeight();
        break;
    case TZoomMode::Percent:
        ImageView1->SetZoom(N30->isChecked() ? zoom : 100);
        break;
    }
    UpdateZoomLabel();
    if (bmp != nullptr)
        *bmp = std::move(stream.Data());
    return true;
}

void TForm1::UpdateRotationNotice() {
    int angle = 0;
    const bool turned = ReadInteger(e_xz, angle) && angle % 360 != 0;
    lbl_rotation->setText(turned ? QStringLiteral("页面旋转%1°(设置中保存的角度)").arg(angle)
                                 : QString());
    lbl_rotation->setVisible(turned && !e_xz->isVisible());
    N31->setEnabled(turned);
}

void TForm1::N31Click() {
    // The field's change shows the page again, unturned.
    e_xz->setValue(0);
    UpdateRotationNotice();
}

void TForm1::e_xzChange() {
    UpdateRotationNotice();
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

void TForm1::SetZoomMode(TZoomMode mode) {
    zoomMode_ = mode;
}

void TForm1::N30Click() {
    RunCommand([&] {
        TIniFile ini(SettingsPath(kSettingsFile));
        ini.WriteBool(kViewSection, QStringLiteral("KeepZoom"), N30->isChecked());
        ini.Save();
    });
}

void TForm1::N32Click() {
    RunCommand([&] {
        TIniFile ini(SettingsPath(kSettingsFile));
        ini.WriteBool(kImagesSection, QStringLiteral("WithMasks"), N32->isChecked());
        ini.Save();
    });
}

void TForm1::N12Click() {
    if (!HasPages())
        return;
    SetZoomMode(TZoomMode::FitPage);
    ImageView1->Fit();
    UpdateZoomLabel();
}

void TForm1::N13Click() {
    if (!HasPages())
        return;
    SetZoomMode(TZoomMode::FitWidth);
    ImageView1->FitToWidth();
    UpdateZoomLabel();
}

void TForm1::N14Click() {
    if (!HasPages())
        return;
    SetZoomMode(TZoomMode::FitHeight);
    ImageView1->FitToHeight();
    UpdateZoomLabel();
}

void TForm1::N15Click() {
    if (!HasPages())
        return;
    SetZoomMode(TZoomMode::Percent);
    ImageView1->SetZoom(100);
    UpdateZoomLabel();
}

void TForm1::N16Click() {
    if (!HasPages() || ImageView1->Zoom() > 500)
        return;
    SetZoomMode(TZoomMode::Percent);
    ImageView1->SetZoom(ImageView1->Zoom() + 10);
    UpdateZoomLabel();
}

void TForm1::N17Click() {
    if (!HasPages() || ImageView1->Zoom() <= 10)
        return;
    SetZoomMode(TZoomMode::Percent);
    ImageView1->SetZoom(ImageView1->Zoom() - 10);
    UpdateZoomLabel();
}

void TForm1::ImageView1ZoomIn() {
    // The wheel sets a zoom of its own.
    SetZoomMode(TZoomMode::Percent);
    UpdateZoomLabel();
}

void TForm1::GoToPage(int index) {
    if (!HasPages() || loading_ || pageLoop_)
        return;
    index = std::clamp(index, 0, ThumbStrip1->ItemCount() - 1);
    if (index == ThumbStrip1->SelectedIndex())
        return;
    ThumbStrip1->SetSelectedIndex(index);
    RunCommand([&] { ShowPage(index); });
}

void TForm1::actGoToPageClick() {
    if (!HasPages() || loading_ || pageLoop_)
        return;
    QInputDialog dialog(this);
    dialog.setObjectName(QStringLiteral("GoToPageDialog"));
    dialog.setWindowTitle(QStringLiteral("转到页"));
    dialog.setLabelText(QStringLiteral("页码 (1-%1):").arg(ThumbStrip1->ItemCount()));
    dialog.setInputMode(QInputDialog::IntInput);
    dialog.setIntRange(1, ThumbStrip1->ItemCount());
    dialog.setIntValue(ThumbStrip1->SelectedIndex() + 1);
    if (Dialogs().ExecModal(dialog) != QDialog::Accepted)
        return;
    GoToPage(dialog.intValue() - 1);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched != ImageView1 || event->type() != QEvent::KeyPress || !HasPages())
        return QMainWindow::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))
        return false;
    QScrollBar* bar = ImageView1->verticalScrollBar();
    const int index = ThumbStrip1->SelectedIndex();
    const bool back = key->key() == Qt::Key_PageUp ||
                      (key->key() == Qt::Key_Space && (key->modifiers() & Qt::ShiftModifier));
    switch (key->key()) {
    case Qt::Key_PageDown:
    case Qt::Key_PageUp:
    case Qt::Key_Space:
        // Within the page first; at its end, on to the next page, shown from
        // its top (from its bottom going back).
        if (back ? bar->value() > bar->minimum() : bar->value() < bar->maximum()) {
            bar->setValue(bar->value() + (back ? -bar->pageStep() : bar->pageStep()));
        } else if (back ? index > 0 : index + 1 < ThumbStrip1->ItemCount()) {
            GoToPage(back ? index - 1 : index + 1);
            bar->setValue(back ? bar->maximum() : bar->minimum());
        }
        return true;
    case Qt::Key_Home:
        GoToPage(0);
        return true;
    case Qt::Key_End:
        GoToPage(ThumbStrip1->ItemCount() - 1);
        return true;
    default:
        return false;
    }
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
    RunCommand([&] { SaveAllPages(ExportFormats()[0]); });
}

void TForm1::jpg1Click() {
    RunCommand([&] { SaveAllPages(ExportFormats()[1]); });
}

void TForm1::png1Click() {
    RunCommand([&] { SaveAllPages(ExportFormats()[2]); });
}

void TForm1::tif1Click() {
    RunCommand([&] { SaveAllPages(ExportFormats()[3]); });
}

void TForm1::gif1Click() {
    RunCommand([&] { SaveAllPages(ExportFormats()[4]); });
}

void TForm1::jp21Click() {
    RunCommand([&] { SaveAllPages(ExportFormats()[5]); });
}

void TForm1::pdf2Click() {
    RunCommand([&] { SaveAllPages(ExportFormats()[6]); });
}

bool TForm1::AskSaveName(TFileDialog* dialog, const QString& name) {
    // The name the file would have, with the extension of the filter chosen,
    // in the folder the last file went to (first: beside the document).
    QString folder = lastSaveFolder_;
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QFileInfo(OpenDialog1->FileName()).absolutePath();
    const QString extension = dialog->ExtensionFor(dialog->FilterIndex());
    dialog->SetFileName(folder + QLatin1Char('/') + name +
                        (extension.isEmpty() ? QString() : QLatin1Char('.') + extension));
    if (!dialog->Execute(this))
        return false;
    const QString chosen = QFileInfo(dialog->FileName()).absolutePath();
    if (chosen != lastSaveFolder_) {
        lastSaveFolder_ = chosen;
        RunCommand([&] {
            TIniFile ini(SettingsPath(kSettingsFile));
            ini.WriteString(kFoldersSection, QStringLiteral("LastSave"), chosen);
            ini.Save();
        });
    }
    return true;
}

QString TForm1::DocumentName() const {
    return QString::fromStdString(FileNameWithoutExt(OpenDialog1->FileName().toStdString(), false));
}

void TForm1::SaveShownPage() {
    if (!HasPages())
        return;
    // The dialog's preview pane shows the page as the viewer holds it.
    SaveImageDialog1->SetPreview(BufferToImage(ImageView1->Buffer()));
    const bool named =
        AskSaveName(SaveImageDialog1,
                    DocumentName() + QStringLiteral("_%1").arg(ThumbStrip1->SelectedIndex() + 1));
    SaveImageDialog1->SetPreview(QImage());
    if (!named)
        return;
    const QString fileName = SaveImageDialog1->FileName();
    const std::string extension = FileExtension(fileName.toStdString(), true);
    const TExportFormat* format = SaveFormatOf(extension);
    if (format == nullptr) {
        // Only the seven extensions of the filter have a writer: a name like
        // report.jpeg or report.tiff writes nothing, and the user is told so.
        ShowMessage(this, QStringLiteral("不支持的文件类型: ") +
                              (extension.empty() ? QStringLiteral("(无扩展名)")
                                                 : QString::fromStdString(extension)));
        return;
    }
    const TExportSettings& settings = exportSettings_;
    if (settings.Format.Empty() && settings.Dpi == kScreenDpi &&
        (settings.Paper.isEmpty() || std::string_view(format->Name) != "pdf")) {
        // The picture in the viewer, with the viewer's save settings.
        (ImageView1->IO().*format->Save)(fileName.toStdString());
    } else {
        // The shown page made anew at the chosen resolution and readied by
        // the format settings; the viewer keeps its page and its save
        // settings for the next plain save. The page list, the name pattern
        // and one file of many pages are for the all-pages commands.
        const std::string formatName = format->Name;
        try {
            CheckFormatSettings(settings.Format, formatName);
        } catch (const EUtilError& e) {
            ShowMessage(
                this,
                QStringLiteral("导出设置不适用于%1格式: ").arg(QString::fromStdString(formatName)) +
                    QString::fromUtf8(e.what()));
            return;
        }
        TExportRequest request;
        if (!MakeExportRequest(*format, {ThumbStrip1->SelectedIndex() + 1}, request))
            throw std::runtime_error(
                QStringLiteral("旋转角度、宽度或高度不是有效的数字!").toStdString());
        request.SingleFile = false;
        request.TargetFile = fileName.toStdString();
        TExportJob job(std::move(request));
        job.Run(pdf_);
    }
    ShowMessage(this, QStringLiteral("保存完毕!\r") + fileName);
}

bool TForm1::MakeExportRequest(const TExportFormat& format, std::vector<int> pages,
                               TExportRequest& request) const {
    const TExportSettings& settings = exportSettings_;
    int angle = 0;
    int width = 0;
    int height = 0;
    const auto mode = static_cast<TSizeMode>(cb_cut->currentIndex());
    const bool fieldsRead = ReadInteger(e_xz, angle) && ReadInteger(e_width, width) &&
                            ReadInteger(e_height, height) &&
                            (mode == TSizeMode::Keep || (width >= 1 && height >= 1));
    request = TExportRequest();
    request.Format = &format;
    request.Pages = std::move(pages);
    // The default resolution is the screen's, the page view's.
    request.Dpi = settings.Dpi == kScreenDpi ? ScreenDpi() : settings.Dpi;
    if (fieldsRead) {
        request.Angle = angle;
        request.SizeMode = mode;
        request.BoxWidth = width;
        request.BoxHeight = height;
    }
    request.Settings = settings.Format;
    request.DocumentName = FileNameWithoutExt(OpenDialog1->FileName().toStdString(), false);
    request.NamePattern = settings.NamePattern.toStdString();
    request.SingleFile = settings.MultiPage;
    if (std::string_view(format.Name) == "pdf")
        request.Paper = NamedPaper(settings.Paper.toStdString());
    // The files start from the viewer's save settings, as a plain save does.
    request.Params = ImageView1->IO().Params();
    return fieldsRead;
}

bool TForm1::RunExportJob(TExportJob& job, std::size_t pageCount, TExportResult& result) {
    // Pending events (the user's input, paints) are handled between two
    // pages, at most once per frame of a 60 Hz screen: pages come faster than
    // that, and painting the window for each of them would cost more than
    // rendering it. Closing the window stops the run at the next page; the
    // pages handed over are written first.
    QElapsedTimer sinceEvents;
    job.SetBeforePage([&](std::size_t k, int) {
        Panel2->setText(ProgressText(pageCount, k + 1));
        if (!sinceEvents.isValid() || sinceEvents.elapsed() >= kFrameMs) {
            QCoreApplication::processEvents();
            sinceEvents.start();
        }
        return !closePending_ && !cancelRequested_;
    });
    return RunPageLoop([&] {
        try {
            result = job.Run(pdf_);
        } catch (const EExportError& e) {
            // The command ends at the page that failed: the strip, the
            // viewer and the status bar go to it for the error box.
            const int failed = e.Page();
            ThumbStrip1->SetSelectedIndex(failed - 1);
            try {
                ShowPage(failed - 1);
            } catch (...) {
                // The page's own error is the one to report.
            }
            Panel2->setText(ProgressText(pageCount, static_cast<std::size_t>(failed)));
            throw;
        }
    });
}

void TForm1::SaveAllPages(const TExportFormat& format) {
    if (!HasPages() || loading_ || pageLoop_)
        return;
    const bool plain = exportSettings_.IsDefault();
    if (!plain) {
        // Settings that do not fit the format or the document are refused
        // before anything is asked or written.
        const QString problem =
            ExportSettingsProblem(exportSettings_, format.Name, pdf_.PdfPageCount);
        if (!problem.isEmpty()) {
            ShowMessage(this, problem);
            return;
        }
    }
    if (pdf_.PdfPageCount <= 1) {
        // One page: the user names the file, with the format preselected.
        SaveImageDialog1->SetDefaultExt(QString::fromLatin1(format.Name));
        SaveImageDialog1->SetFilterIndex(
            static_cast<int>(FilterPatterns().indexOf(FilterPattern(format))) + 1);
        SaveShownPage();
        return;
    }
    const QString chosen = RememberOutputFolder(
        BrowseForFolder(QStringLiteral("请选择输出目录"), lastOutputFolder_, this, true));
    if (chosen.isEmpty())
        return;
    std::vector<int> pages;
    if (!plain && !exportSettings_.Pages.trimmed().isEmpty())
        pages = ParsePageList(exportSettings_.Pages.trimmed().toStdString(), pdf_.PdfPageCount);
    else
        for (int i = 1; i <= pdf_.PdfPageCount; ++i)
            pages.push_back(i);
    TExportRequest request;
    const bool fieldsRead = MakeExportRequest(format, pages, request);
    if (plain) {
        // The page view processes each page (and checks the fields, page by
        // page, as the user may still be typing).
        request.Angle = 0;
        request.SizeMode = TSizeMode::Keep;
    } else if (!fieldsRead) {
        throw std::runtime_error(
            QStringLiteral("旋转角度、宽度或高度不是有效的数字!").toStdString());
    }
    request.Folder = chosen.toStdString();
    TExportJob job(std::move(request));
    if (plain) {
        // Each page goes through the page view as the user sees it; its file
        // is written on a save worker while the next pages render here.
        job.SetPageSource([&](int page) {
            ThumbStrip1->SetSelectedIndex(page - 1);
            std::vector<std::uint8_t> bmp;
            // A field that holds no usable number leaves the previous page in
            // the viewer: rather than save it under this page's name, stop
            // (once the pages before it are written).
            if (!ShowPage(page - 1, &bmp))
                throw std::runtime_error(
                    (QStringLiteral("第%1页未能处理: 旋转角度、宽度或高度不是有效的数字!")
                         .arg(page))
                        .toStdString());
            // The page view labels the zoom; the status bar goes on showing
            // the progress while the file is written.
            Panel2->setText(ProgressText(pages.size(), static_cast<std::size_t>(page)));
            return bmp;
        });
    }
    TExportResult result;
    if (!RunExportJob(job, pages.size(), result))
        return;
    if (result.Stopped) {
        // Esc: the files of the pages handed over are complete; one file of
        // many pages is not written.
        Panel2->setText(QString());
        ShowMessage(this, QStringLiteral("已取消保存,已保存%1个文件").arg(result.Files.size()));
        return;
    }
    const QString total = QString::number(pages.size());
    Panel2->setText(QStringLiteral("共") + total + QStringLiteral("页,第") + total +
                    QStringLiteral("页"));
    if (exportSettings_.MultiPage && !plain) {
        ShowMessage(this,
                    QStringLiteral("保存完毕!\r") + QString::fromStdString(result.Files.front()));
        return;
    }
    ShowMessage(this, QStringLiteral("保存完毕!\r") + QString::fromStdString(result.Files.front()) +
                          QStringLiteral("至") +
                          QString::fromStdString(FileNameWithoutExt(result.Files.back(), true)));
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
    cancelRequested_ = false;
    UpdateCommandStates();
    struct TLoopEnd {
        TForm1* form;
        ~TLoopEnd() {
            if (!form->pageLoop_)
                return;
            form->pageLoop_ = false;
            form->UpdateCommandStates();
            // Ended by an error: the window closes once the error is shown.
            if (form->closePending_)
                QMetaObject::invokeMethod(form, &QWidget::close, Qt::QueuedConnection);
        }
    } loopEnd{this};
    body();
    pageLoop_ = false;
    UpdateCommandStates();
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
    if (!AskSaveName(SaveDialog1,
                     DocumentName() + QStringLiteral("_%1").arg(ThumbStrip1->SelectedIndex() + 1)))
        return;
    const QString fileName = SaveDialog1->FileName();
    // The file holds the page in GBK, lines ending with CR LF; what GBK
    // cannot write becomes "?".
    bool readable = true;
    const std::string text = PageTextBytes(pdf_.PdfDocument, ThumbStrip1->SelectedIndex(),
                                           TTextEncoding::Gbk, true, readable);
    if (text.empty()) {
        ShowMessage(this, QStringLiteral("内容为空,无须保存!"));
        return;
    }
    // WriteTextFile raises when the file cannot be made or written.
    WriteTextFile(text, fileName.toStdString(), 0);
    ShowMessage(this, QStringLiteral("保存完毕!\r") + fileName);
}

void TForm1::SaveAllText() {
    if (!HasPages())
        return;
    if (!AskSaveName(SaveDialog1, DocumentName()))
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
            throw std::runtime_error((QStringLiteral("提取文本失败: ") + missing +
                                      QStringLiteral("\npdf文件: ") + source)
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
    const QString chosen = RememberOutputFolder(
        BrowseForFolder(QStringLiteral("请选择输出路径"), lastOutputFolder_, nullptr, false));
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
        if (!RunImagePages(
                [&](int index) { CutPageImages(page, index, dpi, folder, name, counter); }))
            return;
    }
    page.Clear();
    if (counter == 0)
        ShowMessage(this, QStringLiteral("没有图片,无需保存!"));
    else
        ShowMessage(this, QStringLiteral("保存完毕!\r\n") + chosen);
}

bool TForm1::RunImagePages(const std::function<void(int index)>& page) {
    const QString busy = QStringLiteral("正在提取,请稍等......");
    return RunPageLoop([&] {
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
            Panel2->setText(busy + QString::number(i) + QLatin1Char('/') + QString::number(count));
            QCoreApplication::processEvents();
            if (closePending_)
                return;
            page(i - 1);
        }
    });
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
                            N32->isChecked());
    if (!allPages) {
        const int index = std::clamp(ThumbStrip1->SelectedIndex(), 0, pdf_.PdfPageCount - 1);
        saver.SavePage(pdf_, index + 1);
    } else {
        if (!RunImagePages([&](int index) { saver.SavePage(pdf_, index + 1); }))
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

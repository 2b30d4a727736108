/*
 * Drives the main window through a scripted dialog layer to check its start state, opening of PDF
 * documents, page view, zoom, context menu and settings. The fixture builds a fresh window for
 * each test and waits until its placement timer has stopped. It opens documents by queueing a file
 * answer that the open command then consumes. Each test deletes the settings file before it starts
 * and closes the window at its end, so the close sequence runs every time. Helpers compare
 * rendered pages point by point, count viewer loads and synthesise spin-box input.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "PdfBuilder.h"
#include "TestPaths.h"
#include "app/ImageView.h"
#include "app/ThumbStrip.h"
#include "app/about.h"
#include "app/main.h"
#include "progress/qxProgress.h"

namespace pagora {
namespace {

using test::kCorpusDir;
using test::kSamplesDir;
using test::Settle;
using test::WaitUntil;

// The tests rely on this sample having three pages: 816 x 1056, 794 x 1123 and 667 x 400 pixels.
const std::string kSample = (kSamplesDir / "sample.pdf").string();

// Reads the whole file in binary mode so that line endings reach the comparison unchanged.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds one window per test together with the scripted dialogs that answer its file, message and
// modal requests.
class MainWindowTest : public ::testing::Test {
protected:
    // Deleting the settings file makes each test start from the design defaults, not from what an
    // earlier test wrote on close.
    void SetUp() override { std::filesystem::remove(SettingsFile()); }

    // The window is closed before it is destroyed so that its close sequence runs, even when a
    // test failed halfway.
    void TearDown() override {
        if (form_ != nullptr)
            form_->close();
        form_.reset();
    }

    // The folder and file name are joined as Qt strings and then converted to a filesystem path.
    static std::filesystem::path SettingsFile() {
        return (ConfigFolder() + kSettingsFile).toStdString();
    }

    // Makes and shows the window, and waits for its placement.
    void Start() {
        // The window's timer handles its placement; the fixture waits for the timer to stop and
        // then settles the event queue. A failed wait ends Start at once, and the test goes on
        // without a placed window.
        form_ = std::make_unique<TForm1>();
        form_->show();
        ASSERT_TRUE(WaitUntil([&] { return !form_->Timer1->isActive(); }));
        Settle();
    }

    // The queued path is the answer the next file dialog gets, and the open command consumes it.
    // Any event that fires while the document loads runs before this returns.
    void Open(const std::string& path) {
        dialogs_.FileAnswers.push_back(QString::fromStdString(path));
        form_->N2Click();
    }

    // Closing writes the settings file; resetting lets the next Start build a new window.
    void CloseWindow() {
        form_->close();
        form_.reset();
    }

    // The switches of the commands that need a document.
    std::vector<bool> DocumentCommandStates() const {
        // Five top-level switches come first, then the six view-menu items, eleven in all, which
        // is the count All builds.
        std::vector<bool> states{
            form_->btn_save->isEnabled(), form_->bmp1->menuAction()->isEnabled(),
            form_->N7->menuAction()->isEnabled(), form_->pdf1->menuAction()->isEnabled(),
            form_->N26->menuAction()->isEnabled()};
        for (QAction* item :
             {form_->N19, form_->N20, form_->N21, form_->N22, form_->N23, form_->N24})
            states.push_back(item->isEnabled());
        return states;
    }
    // Gives eleven equal switches, matching the length of DocumentCommandStates.
    static std::vector<bool> All(bool on) { return std::vector<bool>(11, on); }

    // A reference to the viewer's live buffer: it changes with every render, so a test copies it
    // when it needs to keep a page.
    const TImageBuffer& Shown() const { return form_->ImageView1->Buffer(); }

    test::TScriptedDialogs dialogs_;
    // Declared after dialogs_ so that it is built after the script it installs and destroyed
    // before it.
    test::TDialogScope dialogScope_{dialogs_};
    std::unique_ptr<TForm1> form_;
};

// ---- start -----------------------------------------------------------------

TEST_F(MainWindowTest, OpensWithTheDesignStatesAndCoversTheWorkArea) {
    // The test checks the design values after the placement tick: caption, fonts, geometry,
    // fields, labels, menus and dialogs.
    Start();
    TForm1& f = *form_;
    EXPECT_EQ(f.windowTitle(), QStringLiteral("澜维pagora/text转换器 ver:1.54"));
    EXPECT_EQ(f.objectName(), QStringLiteral("Form1"));
    EXPECT_EQ(f.font().pixelSize(), 13);

    // One timer tick after showing: over the work area, frame included (a
    // window manager's frame is tested by WindowPlacementTest.sh).
    EXPECT_EQ(f.frameGeometry(), f.screen()->availableGeometry());
    EXPECT_FALSE(f.isMaximized());
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_EQ(f.Timer1->interval(), 1);

    EXPECT_EQ(f.FilterPatterns(),
              QStringList({"*.bmp", "*.jpg", "*.png", "*.tif", "*.gif", "*.jp2", "*.pdf"}));
    // With no document open, the engine handles are zero and the strip is empty.
    EXPECT_EQ(f.PdfState().PdfDocument, 0u);
    EXPECT_EQ(f.PdfState().PdfPage, 0u);
    EXPECT_EQ(f.ThumbStrip1->ItemCount(), 0);
    EXPECT_EQ(f.ThumbStrip1->Tag(), 0);
    EXPECT_TRUE(f.Panel2->text().isEmpty());

    // Top bar.
    EXPECT_EQ(f.Panel1->height(), 41);
    EXPECT_EQ(f.Panel2->height(), 34);
    EXPECT_EQ(f.ThumbStrip1->width(), 129);
    EXPECT_EQ(f.pnl1->width(), 190);
    EXPECT_EQ(f.cb_cut->count(), 3);
    EXPECT_EQ(f.cb_cut->itemText(0), QStringLiteral("保持原大小"));
    EXPECT_EQ(f.cb_cut->itemText(1), QStringLiteral("裁切图片(像素)"));
    EXPECT_EQ(f.cb_cut->itemText(2), QStringLiteral("缩放图片(像素)"));
    EXPECT_EQ(f.cb_cut->currentIndex(), 0);
    EXPECT_FALSE(f.cb_cut->isEditable());
    // Each spin box is checked by name, range, start value and visibility; the rotation field
    // starts out hidden.
    const struct {
        TSpinEdit* spin;
        const char* name;
        int min, max, value;
        bool visible;
    } spins[] = {{f.e_width, "e_width", 15, 10000, 500, true},
                 {f.e_height, "e_height", 15, 10000, 500, true},
                 {f.e_xz, "e_xz", -360, 360, 0, false}};
    for (const auto& s : spins) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.spin->objectName(), QString::fromLatin1(s.name));
        EXPECT_EQ(s.spin->minimum(), s.min);
        EXPECT_EQ(s.spin->maximum(), s.max);
        EXPECT_EQ(s.spin->value(), s.value);
        EXPECT_EQ(s.spin->isVisible(), s.visible);
    }
    EXPECT_EQ(f.e_xz->MaxLength(), 4);
    const struct {
        QWidget* widget;
        const char* name;
        QString text;
        bool visible;
    } labels[] = {{f.Label4, "Label4", "宽", true},
                  {f.Label7, "Label7", "高", true},
                  {f.Label3, "Label3", "旋转角度", false}};
    // The cast takes the text of each label.
    for (const auto& l : labels) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(l.widget->objectName(), QString::fromLatin1(l.name));
        EXPECT_EQ(qobject_cast<QLabel*>(l.widget)->text(), l.text);
        EXPECT_EQ(l.widget->isVisible(), l.visible);
    }
    EXPECT_EQ(f.btn_save->text(), QStringLiteral("当前页保存为图片"));
    EXPECT_EQ(f.btn_save->toolTip(), QStringLiteral("保存当前页为图片文件"));
    EXPECT_EQ(f.btn1->text(), QStringLiteral("退出"));
    EXPECT_FALSE(f.btn1->icon().isNull());

    // Menus: caption, start state and the menu each item is in.
    const struct {
        const char* name;
        QString caption;
        bool enabled;
        QWidget* in;
    } items[] = {
        {"N1", "文件", true, f.MainMenu1},
        {"N2", "打开pdf文件", true, f.N1},
        {"bmp1", "所有页面保存为图片文件", false, f.N1},
        {"bmp2", "bmp", true, f.bmp1},
        {"jpg1", "jpg", true, f.bmp1},
        {"png1", "png", true, f.bmp1},
        {"tif1", "tif", true, f.bmp1},
        {"gif1", "gif", true, f.bmp1},
        {"jp21", "jp2", true, f.bmp1},
        {"pdf2", "pdf", true, f.bmp1},
        {"N7", "提取pdf页面中文本", false, f.N1},
        {"N8", "提取当前页", true, f.N7},
        {"N9", "提取所有页面", true, f.N7},
        {"pdf1", "提取pdf页面中的图片", false, f.N1},
        {"N10", "提取当前页", true, f.pdf1},
        {"N11", "提取所有页面", true, f.pdf1},
        {"N26", "按原始分辨率保存图片", false, f.pdf1},
        {"N27", "当前页", true, f.N26},
        {"N28", "所有页面", true, f.N26},
        {"N18", "视图", true, f.MainMenu1},
        {"N19", "整页", false, f.N18},
        {"N20", "适合宽度", false, f.N18},
        {"N21", "适合高度", false, f.N18},
        {"N22", "实际大小", false, f.N18},
        {"N23", "放大", false, f.N18},
        {"N24", "缩小", false, f.N18},
        {"N3", "帮助", true, f.MainMenu1},
        {"N5", "关于", true, f.N3},
        {"N12", "整页", true, f.pm1},
        {"N13", "适合宽度", true, f.pm1},
        {"N14", "适合高度", true, f.pm1},
        {"N15", "实际大小", true, f.pm1},
        {"N16", "放大", true, f.pm1},
        {"N17", "缩小", true, f.pm1},
    };
    // Each action is looked up by object name, so a renamed action fails at the ASSERT and not at
    // a null dereference.
    for (const auto& item : items) {
        SCOPED_TRACE(item.name);
        auto* action = f.findChild<QAction*>(QString::fromLatin1(item.name));
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), item.caption);
        EXPECT_EQ(action->isEnabled(), item.enabled);
        EXPECT_TRUE(item.in->actions().contains(action));
    }
    // The context menu holds exactly the six zoom items listed last in the table, with nothing
    // else added.
    EXPECT_EQ(f.pm1->actions().size(), 6);

    // Filters are pipe-separated pairs of description and pattern; the image save dialog has no
    // default extension.
    const struct {
        TFileDialog* dialog;
        const char* name;
        QString filter;
        QString defaultExt;
    } dialogs[] = {
        {f.OpenDialog1, "OpenDialog1", "*.pdf|*.pdf", "pdf"},
        {f.SaveDialog1, "SaveDialog1", "*.txt|*.txt", "txt"},
        {f.SaveImageDialog1, "SaveImageDialog1",
         "*.bmp|*.bmp|*.jpg|*.jpg|*.png|*.png|*.tif|*.tif|*.gif|*.gif|*.jp2|*.jp2|*.pdf|*.pdf", ""},
    };
    for (const auto& d : dialogs) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.dialog->objectName(), QString::fromLatin1(d.name));
        EXPECT_EQ(d.dialog->Filter(), d.filter);
        EXPECT_EQ(d.dialog->DefaultExt(), d.defaultExt);
    }
    // The save dialog's filter order is the order of the save patterns.
    EXPECT_EQ(f.SaveImageDialog1->FilterPatterns(), f.FilterPatterns());
}

// The modal hook stands in for the dialog's own loop: it checks the about window, clicks exit and
// returns the dialog's result as the modal result.
TEST_F(MainWindowTest, AboutWindowShowsModallyAndExitGivesResultOne) {
    Start();
    int shown = 0;
    dialogs_.OnModal = [&](QDialog& dialog) {
        ++shown;
        auto* about = qobject_cast<Tf_about*>(&dialog);
        EXPECT_NE(about, nullptr);
        // Returning here avoids dereferencing a null cast after the failure is recorded.
        if (about == nullptr)
            return 0;
        EXPECT_EQ(about->objectName(), QStringLiteral("f_about"));
        EXPECT_EQ(about->windowTitle(), QStringLiteral("关于......"));
        EXPECT_EQ(about->size(), QSize(417, 232));
        EXPECT_EQ(about->minimumSize(), about->maximumSize());
        EXPECT_EQ(about->Title->text(), QStringLiteral("澜维pagora/text转换器"));
        EXPECT_EQ(about->Title->font().pixelSize(), 21);
        EXPECT_EQ(about->Version->text(), QStringLiteral("(Ver1.54 2019-05-29)"));
        EXPECT_TRUE(about->Version->font().bold());
        EXPECT_FALSE(about->Picture->pixmap().isNull());
        EXPECT_FALSE(about->Disclaimer->text().isEmpty());
        EXPECT_EQ(about->btn_exit->text(), QStringLiteral("退出"));
        about->show();
        about->btn_exit->click();
        EXPECT_FALSE(about->isVisible());
        return about->result();
    };
    // The about command should reach the modal hook exactly once.
    form_->N5Click();
    EXPECT_EQ(shown, 1);

    // Outside the hook, the exit button is checked to leave a result of 1.
    Tf_about about;
    about.show();
    about.btn_exit->click();
    EXPECT_EQ(about.result(), 1);
}

// ---- opening ---------------------------------------------------------------

TEST_F(MainWindowTest, OpeningFourteenPagesFillsTheStripAndShowsPageOne) {
    // This test uses a file from the corpus folder, not the samples.
    PAGORA_REQUIRE_CORPUS();
    const std::string path = (kCorpusDir / "latin-paper-14p.pdf").string();
    Start();
    Open(path);
    TForm1& f = *form_;
    EXPECT_TRUE(dialogs_.Messages.empty());
    EXPECT_TRUE(dialogs_.Errors.empty());
    EXPECT_EQ(f.windowTitle(),
              QStringLiteral("澜维pagora/text转换器 ver:1.54 ") + QString::fromStdString(path));
    // One thumbnail for each page, labelled with its 1-based page number.
    ASSERT_EQ(f.ThumbStrip1->ItemCount(), 14);
    for (int k = 0; k < 14; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(f.ThumbStrip1->ItemBottomText(k), QStringLiteral("第%1页").arg(k + 1));
        const QImage& thumb = f.ThumbStrip1->ItemImage(k);
        ASSERT_FALSE(thumb.isNull());
        // Reduced, aspect kept (816 x 1056 into 90 x 120).
        EXPECT_EQ(thumb.width(), TThumbStrip::ThumbWidth);
        // Example: 90 * 1056 / 816 is about 116.5, so the height may round either way.
        EXPECT_NEAR(thumb.height(), 90.0 * 1056 / 816, 1.0);
    }
    EXPECT_EQ(f.ThumbStrip1->SelectedIndex(), 0);
    EXPECT_EQ(Shown().Width(), 816);
    EXPECT_EQ(Shown().Height(), 1056);
    EXPECT_EQ(f.ImageView1->Zoom(), 100.0);
    EXPECT_EQ(f.Panel2->text(), QStringLiteral("显示比例:100%"));
    // After a successful open every document command is on, the zoom is reset to 100, the loading
    // flag is clear and no progress window is left.
    EXPECT_EQ(DocumentCommandStates(), All(true));
    EXPECT_EQ(f.PdfState().PdfPageCount, 14);
    EXPECT_EQ(f.ThumbStrip1->Tag(), 0);
    EXPECT_FALSE(f.Loading());
    EXPECT_EQ(ProgressWindow(), nullptr);
}

TEST_F(MainWindowTest, AFileThatIsNoPdfEmptiesTheWindowAndSaysSo) {
    // The file has a .pdf name but holds plain text, so only the parser can reject it.
    const auto folder = test::ScratchFolder("notpdf");
    const std::string notPdf = (folder / "notes.pdf").string();
    test::WriteFile(notPdf, "These are notes, not a PDF document.\n");

    Start();
    // Opening a good document first shows that a failed open clears the state it leaves behind.
    Open(kSample);
    ASSERT_EQ(form_->ThumbStrip1->ItemCount(), 3);
    ASSERT_EQ(DocumentCommandStates(), All(true));

    Open(notPdf);
    TForm1& f = *form_;
    // The failure is reported once as a message with a caption, not through the error channel.
    ASSERT_EQ(dialogs_.Messages.size(), 1u);
    EXPECT_EQ(dialogs_.Messages[0].Text, QStringLiteral("打开pdf文件失败!"));
    EXPECT_EQ(dialogs_.Messages[0].Caption, QStringLiteral("提示"));
    EXPECT_TRUE(dialogs_.Errors.empty());
    // The caption still takes the failed path, even though the document is gone.
    EXPECT_EQ(f.windowTitle(),
              QStringLiteral("澜维pagora/text转换器 ver:1.54 ") + QString::fromStdString(notPdf));
    EXPECT_EQ(f.ThumbStrip1->ItemCount(), 0);
    EXPECT_TRUE(Shown().IsEmpty());
    EXPECT_EQ(DocumentCommandStates(), All(false));
    EXPECT_TRUE(f.N2->isEnabled());
    EXPECT_EQ(f.PdfState().PdfDocument, 0u);
    EXPECT_EQ(f.PdfState().PdfPage, 0u);
    // Commands reached another way do nothing on the empty window.
    f.pm1->actions().at(4)->trigger();
    EXPECT_EQ(f.ImageView1->Zoom(), 100.0);
    EXPECT_TRUE(f.Panel2->text() == QStringLiteral("显示比例:100%"));

    // The window recovers with the next document.
    Open(kSample);
    EXPECT_EQ(f.ThumbStrip1->ItemCount(), 3);
    EXPECT_EQ(DocumentCommandStates(), All(true));
}

TEST_F(MainWindowTest, CancellingTheOpenDialogChangesNothing) {
    Start();
    Open(kSample);
    const QString caption = form_->windowTitle();
    // An empty answer makes the scripted dialog report a cancel.
    dialogs_.FileAnswers.push_back(std::nullopt);
    form_->N2Click();
    // Both dialogs were shown; the cancelled one must leave caption, strip, view and switches as
    // they were.
    EXPECT_EQ(dialogs_.FileDialogsShown, 2);
    EXPECT_EQ(form_->windowTitle(), caption);
    EXPECT_EQ(form_->ThumbStrip1->ItemCount(), 3);
    EXPECT_EQ(Shown().Width(), 816);
    EXPECT_EQ(DocumentCommandStates(), All(true));
}

TEST_F(MainWindowTest, ARenderErrorEndsTheOpenButKeepsThePagesBeforeIt) {
    // Page 2 is 1440 x 1440 inches: far beyond what a page may be rendered at.
    const auto folder = test::ScratchFolder("huge-page-2");
    const std::string path = (folder / "three.pdf").string();
    // The middle page gets a media box with a user unit that puts it beyond the render limit;
    // pages 1 and 3 are letter size.
    test::WriteFile(
        path, test::PagesPdf({"/MediaBox [0 0 612 792]", "/MediaBox [0 0 14400 14400] /UserUnit 10",
                              "/MediaBox [0 0 612 792]"}));
    Start();
    Open(path);
    TForm1& f = *form_;
    // The error names the page that failed; page 3 is never reached, and page 1 stays selected and
    // usable.
    ASSERT_EQ(dialogs_.Errors.size(), 1u);
    EXPECT_TRUE(dialogs_.Errors[0].startsWith(QStringLiteral("第2页太大")))
        << dialogs_.Errors[0].toStdString();
    EXPECT_TRUE(dialogs_.Messages.empty());
    ASSERT_EQ(f.ThumbStrip1->ItemCount(), 1);
    EXPECT_EQ(f.ThumbStrip1->ItemBottomText(0), QStringLiteral("第1页"));
    EXPECT_EQ(f.ThumbStrip1->SelectedIndex(), 0);
    EXPECT_EQ(Shown().Width(), 816);
    EXPECT_EQ(DocumentCommandStates(), All(true));
    EXPECT_FALSE(f.Loading());
    EXPECT_EQ(f.ThumbStrip1->Tag(), 0);
    // Loading, the strip's update state, the flag and the progress window all end as after a
    // normal open.
    EXPECT_FALSE(f.ThumbStrip1->Updating());
    EXPECT_EQ(ProgressWindow(), nullptr);
}

TEST_F(MainWindowTest, ASecondOpenWhileLoadingIsRefused) {
    Start();
    bool openEnabledWhileLoading = true;
    bool saveEnabledWhileLoading = true;
    // The zero-delay timer fires inside the loading loop's event processing, so the lambda sees
    // the window while it is still loading.
    QTimer::singleShot(0, form_.get(), [&] {
        openEnabledWhileLoading = form_->N2->isEnabled();
        saveEnabledWhileLoading = form_->btn_save->isEnabled();
        // This second open must be refused without showing a file dialog: FileDialogsShown stays
        // at 1.
        form_->N2Click();
    });
    Open(kSample);
    EXPECT_FALSE(openEnabledWhileLoading);
    EXPECT_FALSE(saveEnabledWhileLoading);
    EXPECT_EQ(dialogs_.FileDialogsShown, 1);
    EXPECT_TRUE(dialogs_.Errors.empty());
    EXPECT_EQ(form_->ThumbStrip1->ItemCount(), 3);
    // The open command is enabled again once loading has ended.
    EXPECT_TRUE(form_->N2->isEnabled());
}

TEST_F(MainWindowTest, ClosingWhileLoadingStopsTheLoopThenCloses) {
    Start();
    // The close request arrives while the pages are still loading; the window must end the loop
    // before it runs the close sequence.
    QTimer::singleShot(0, form_.get(), [&] { form_->close(); });
    Open(kSample);
    EXPECT_TRUE(dialogs_.Errors.empty());
    // Fewer than three thumbnails show that the loop stopped early.
    EXPECT_LT(form_->ThumbStrip1->ItemCount(), 3);
    EXPECT_FALSE(form_->isVisible());
    // The close sequence ran once the loop had ended: engine down, settings
    // written.
    EXPECT_EQ(form_->PdfState().PdfDocument, 0u);
    // Empty filter patterns and a zero document handle show that the close sequence ran; the file
    // shows that settings were written.
    EXPECT_TRUE(form_->FilterPatterns().isEmpty());
    EXPECT_TRUE(std::filesystem::exists(SettingsFile()));
}

// ---- page view -------------------------------------------------------------

// Checks that `out` shows `ref` through `map` (a point of `out` to the point
// of `ref` it shows): at grid points where `ref` is the same colour all
// around, `out` must have that colour. Returns how many coloured (not white)
// points were compared.
int ExpectShows(const TImageBuffer& ref, const TImageBuffer& out,
                const std::function<QPointF(QPointF)>& map) {
    // The grid starts 3 pixels in and steps by 7; each sample is taken at the pixel centre, hence
    // the +0.5 before mapping.
    int coloured = 0;
    for (int y = 3; y < out.Height() - 3; y += 7) {
        for (int x = 3; x < out.Width() - 3; x += 7) {
            const QPointF p = map(QPointF(x + 0.5, y + 0.5));
            const int rx = static_cast<int>(std::floor(p.x()));
            const int ry = static_cast<int>(std::floor(p.y()));
            // Points that map within 4 pixels of the reference's edge are skipped, so the 9 x 9
            // neighbourhood below stays inside the image.
            if (rx < 4 || ry < 4 || rx >= ref.Width() - 4 || ry >= ref.Height() - 4)
                continue;
            // Pixels are read as 3 bytes each, so both buffers are assumed to be packed RGB.
            const std::uint8_t* c = ref.ScanLine(ry) + rx * 3;
            bool uniform = true;
            // Only points whose whole 9 x 9 neighbourhood is one colour are compared, so
            // resampling and edge smoothing cannot cause false failures.
            for (int dy = -4; dy <= 4 && uniform; ++dy)
                for (int dx = -4; dx <= 4 && uniform; ++dx) {
                    const std::uint8_t* n = ref.ScanLine(ry + dy) + (rx + dx) * 3;
                    uniform = n[0] == c[0] && n[1] == c[1] && n[2] == c[2];
                }
            if (!uniform)
                continue;
            const std::uint8_t* o = out.ScanLine(y) + x * 3;
            for (int ch = 0; ch < 3; ++ch)
                if (std::abs(o[ch] - c[ch]) > 12) {
                    ADD_FAILURE() << "at " << x << "," << y << " (from " << rx << "," << ry
                                  << ") channel " << ch << ": " << int(o[ch]) << " vs "
                                  << int(c[ch]);
                    return coloured;
                }
            // Only non-white points are counted, so callers can require real content and a blank
            // output cannot pass by matching white paper.
            if (c[0] != 255 || c[1] != 255 || c[2] != 255)
                ++coloured;
        }
    }
    return coloured;
}

TEST_F(MainWindowTest, PageViewTurnsCropsAndScalesByTheTopBar) {
    Start();
    Open(kSample);
    // A copy, because Shown refers to a buffer that each later render overwrites.
    const TImageBuffer page = Shown(); // page 1 as rendered: 816 x 1056
    ASSERT_EQ(page.Width(), 816);
    ASSERT_EQ(page.Height(), 1056);

    const double W = 816, H = 1056;
    // Each case gives the top-bar values, the expected output size and the map from an output
    // point back to a page point. Turning 816 x 1056 gives 1055 x 815, so each side is one pixel
    // shorter. For +90 the output point (x, y) shows page point (y, H - x). The turned scale case
    // stretches 1055 x 815 into 600 x 400, so page y = H - x * 1055 / 600.
    const struct {
        const char* what;
        int angle, mode, width, height;
        int outWidth, outHeight;
        std::function<QPointF(QPointF)> map; // output point -> page point
    } cases[] = {
        {"keep", 0, 0, 500, 500, 816, 1056, [](QPointF p) { return p; }},
        {"crop to 500 x 500: the top-left corner", 0, 1, 500, 500, 500, 500,
         [](QPointF p) { return p; }},
        {"crop to a larger box: unchanged", 0, 1, 1000, 2000, 816, 1056,
         [](QPointF p) { return p; }},
        {"crop to a wide box: only the height is cut", 0, 1, 1000, 400, 816, 400,
         [](QPointF p) { return p; }},
        {"scale to 500 x 500: the whole page, stretched", 0, 2, 500, 500, 500, 500,
         [=](QPointF p) { return QPointF(p.x() * W / 500, p.y() * H / 500); }},
        {"turn by 90: clockwise", 90, 0, 500, 500, 1055, 815,
         [=](QPointF p) { return QPointF(p.y(), H - p.x()); }},
        {"turn by -90: counter-clockwise", -90, 0, 500, 500, 1055, 815,
         [=](QPointF p) { return QPointF(W - p.y(), p.x()); }},
        {"turn, then crop the turned page", 90, 1, 1000, 2000, 1000, 815,
         [=](QPointF p) { return QPointF(p.y(), H - p.x()); }},
        {"turn, then scale the turned page", 90, 2, 600, 400, 600, 400,
         [=](QPointF p) { return QPointF(p.y() * 815 / 400, H - p.x() * 1055 / 600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fields are set one by one, and each change may render the page, with an odd mix of
        // old and new values on the way.
        form_->e_width->setValue(c.width);
        form_->e_height->setValue(c.height);
        form_->e_xz->setValue(c.angle);
        form_->cb_cut->setCurrentIndex(c.mode);
        // Whatever order the fields changed in, the view shows the last run.
        form_->ThumbStrip1ImageSelect(0);
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
        EXPECT_EQ(Shown().Width(), c.outWidth);
        EXPECT_EQ(Shown().Height(), c.outHeight);
        // More than 10 coloured matches show that real page content lies where the map puts it.
        EXPECT_GT(ExpectShows(page, Shown(), c.map), 10);
        // Each render resets the zoom to 100 and updates the label.
        EXPECT_EQ(form_->ImageView1->Zoom(), 100.0);
        EXPECT_EQ(form_->Panel2->text(), QStringLiteral("显示比例:100%"));
    }
}

TEST_F(MainWindowTest, FieldChangesRunThePageViewOnlyWhereTheyMatter) {
    Start();
    Open(kSample);
    TForm1& f = *form_;

    // Keep-size mode: the box does not matter, the page is not rendered again.
    f.ImageView1->SetZoom(250);
    f.e_width->setValue(300);
    EXPECT_EQ(f.ImageView1->Zoom(), 250.0);
    EXPECT_EQ(Shown().Width(), 816);

    // The mode and the angle take effect at once.
    f.cb_cut->setCurrentIndex(1);
    EXPECT_EQ(f.ImageView1->Zoom(), 100.0);
    EXPECT_EQ(Shown().Width(), 300);

    // In crop mode every keystroke counts; a text that is no integer, or a
    // box below one pixel, leaves the view as it is, without a message.
    const struct {
        QString text;
        int width;
    } typed[] = {{"", 300}, {"-", 300}, {"0", 300}, {"6", 6}, {"64", 64}, {"640", 640}};
    for (const auto& t : typed) {
        SCOPED_TRACE(t.text.toStdString());
        f.e_width->Edit()->setText(t.text);
        EXPECT_EQ(Shown().Width(), t.width);
    }
    EXPECT_TRUE(dialogs_.Errors.empty());
    EXPECT_TRUE(dialogs_.Messages.empty());

    // Another thumbnail through the strip's selection: page 2 is A4.
    f.cb_cut->setCurrentIndex(0);
    const QRect item = f.ThumbStrip1->ItemRect(1);
    // A real press at the centre of the second item goes through the strip's own selection path,
    // not a direct call to the handler.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(item.center()),
                      QPointF(f.ThumbStrip1->viewport()->mapToGlobal(item.center())),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(f.ThumbStrip1->viewport(), &press);
    EXPECT_EQ(f.ThumbStrip1->SelectedIndex(), 1);
    EXPECT_EQ(Shown().Width(), 794);
    EXPECT_EQ(Shown().Height(), 1123);
}

// Counts the pictures the viewer loads while it lives.
class TLoadCounter {
public:
    // The previous handler is kept and called first, so the viewer's own reaction to a load still
    // runs while loads are counted.
    explicit TLoadCounter(TImageView* viewer) : viewer_(viewer), next_(viewer->IO().OnImageLoaded) {
        viewer_->IO().OnImageLoaded = [this](int dpiX, int dpiY) {
            if (next_)
                next_(dpiX, dpiY);
            ++Loads;
        };
    }
    // The destructor puts the previous handler back. Copies are deleted because the installed
    // lambda holds this, and a copy would restore and count through the wrong object.
    ~TLoadCounter() { viewer_->IO().OnImageLoaded = next_; }
    TLoadCounter(const TLoadCounter&) = delete;
    TLoadCounter& operator=(const TLoadCounter&) = delete;
    int Loads = 0;

private:
    TImageView* viewer_;
    std::function<void(int, int)> next_;
};

// The centre of a spin box's up or down arrow, where the style draws it.
QPoint ArrowCentre(QSpinBox* spin, QStyle::SubControl arrow) {
    // The option is filled the way a spin box fills its own, so the style puts the arrows where a
    // real click would land.
    QStyleOptionSpinBox option;
    option.initFrom(spin);
    option.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField |
                         QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    option.buttonSymbols = spin->buttonSymbols();
    option.frame = spin->hasFrame();
    // Both steps are marked enabled so that the style lays out both arrows regardless of the
    // current value.
    option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
    return spin->style()->subControlRect(QStyle::CC_SpinBox, &option, arrow, spin).center();
}

void Wheel(QWidget* widget, int delta) {
    // A delta of 120 is one standard wheel notch; it is sent with no modifier and without pressing
    // any button.
    const QPointF at(widget->rect().center());
    QWheelEvent wheel(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(widget, &wheel);
}

void LeaveField(QWidget* widget) {
    // A synthetic focus-out makes the spin box fix up text that is out of range or empty, as
    // tabbing away would.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(widget, &out);
}

// Types `text` over the whole text of the field.
void TypeOver(QSpinBox* spin, const QString& text) {
    // Selecting all first makes the typed keys replace the old text; for an empty text, Backspace
    // deletes the selection.
    spin->selectAll();
    if (text.isEmpty())
        QTest::keyClick(spin, Qt::Key_Backspace);
    else
        QTest::keyClicks(spin, text);
}

TEST_F(MainWindowTest, EveryWayOfChangingTheBoxRedrawsACroppedOrScaledPageOnce) {
    Start();
    Open(kSample); // page 1: 816 x 1056
    TForm1& f = *form_;
    // runs counts how many pictures the viewer loads during the change. Typing "640" renders at
    // "6", "64" and "640". Typing "7" renders once for the text and once when leaving fixes it up
    // to the minimum of 15. Emptying renders only for "3", because an empty text is no integer,
    // and then once more at the fix-up.
    const struct {
        const char* what;
        bool height; // e_height, else e_width
        int start;
        std::function<void(TSpinEdit*)> change;
        int value; // the field's value afterwards
        int runs;  // how many times the page view ran on the way
    } cases[] = {
        {"click on the up arrow", false, 500,
         [](TSpinEdit* s) {
             QTest::mouseClick(s, Qt::LeftButton, {}, ArrowCentre(s, QStyle::SC_SpinBoxUp));
         },
         501, 1},
        {"click on the down arrow", true, 500,
         [](TSpinEdit* s) {
             QTest::mouseClick(s, Qt::LeftButton, {}, ArrowCentre(s, QStyle::SC_SpinBoxDown));
         },
         499, 1},
        {"stepBy", false, 500, [](TSpinEdit* s) { s->stepBy(-20); }, 480, 1},
        {"Up key", false, 500, [](TSpinEdit* s) { QTest::keyClick(s, Qt::Key_Up); }, 501, 1},
        {"Down key", true, 500, [](TSpinEdit* s) { QTest::keyClick(s, Qt::Key_Down); }, 499, 1},
        {"Page Up key", true, 500, [](TSpinEdit* s) { QTest::keyClick(s, Qt::Key_PageUp); }, 510,
         1},
        {"wheel up", false, 500, [](TSpinEdit* s) { Wheel(s, 120); }, 501, 1},
        {"wheel down", true, 500, [](TSpinEdit* s) { Wheel(s, -120); }, 499, 1},
        {"typing, key by key", false, 500, [](TSpinEdit* s) { TypeOver(s, "640"); }, 640, 3},
        {"typing below the range, then leaving the field", false, 500,
         [](TSpinEdit* s) {
             TypeOver(s, "7");
             LeaveField(s);
         },
         15, 2},
        {"typing below the range, then Return", true, 500,
         [](TSpinEdit* s) {
             TypeOver(s, "7");
             QTest::keyClick(s, Qt::Key_Return);
         },
         15, 2},
        {"emptying the field, then leaving it", false, 500,
         [](TSpinEdit* s) {
             TypeOver(s, "3");
             TypeOver(s, "");
             LeaveField(s);
         },
         15, 2},
        // The value stays 15 all along: only the text changes back.
        {"typing below the range at the minimum, then leaving the field", true, 15,
         [](TSpinEdit* s) {
             TypeOver(s, "3");
             LeaveField(s);
         },
         15, 2},
        {"setValue", true, 500, [](TSpinEdit* s) { s->setValue(321); }, 321, 1},
    };
    // Crop shows the box limited to the page, scale shows the box itself, and keep-size always
    // shows the page. Keep-size runs last, so its zero-load check follows the other modes.
    const struct {
        int mode;
        std::function<QSize(QSize box)> shown;
    } modes[] = {
        {1, [](QSize box) { return box.boundedTo(QSize(816, 1056)); }},
        {2, [](QSize box) { return box; }},
        {0, [](QSize) { return QSize(816, 1056); }},
    };
    for (const auto& m : modes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(m.mode));
            // Each case starts from a 500 x 500 box and a fresh render of page 1. The counter
            // starts only afterwards, so it counts just the renders the change causes.
            f.cb_cut->setCurrentIndex(m.mode);
            f.e_width->setValue(500);
            f.e_height->setValue(500);
            TSpinEdit* spin = c.height ? f.e_height : f.e_width;
            spin->setValue(c.start);
            f.ThumbStrip1ImageSelect(0);
            TLoadCounter counter(f.ImageView1);
            c.change(spin);
            EXPECT_EQ(spin->value(), c.value);
            // The text must match the value: after a fix-up the field shows 15, not the typed "7"
            // or "3".
            EXPECT_EQ(spin->text(), QString::number(c.value));
            const QSize shown = m.shown(QSize(f.e_width->value(), f.e_height->value()));
            EXPECT_EQ(Shown().Width(), shown.width());
            EXPECT_EQ(Shown().Height(), shown.height());
            // Keep-size mode ignores the box.
            EXPECT_EQ(counter.Loads, m.mode == 0 ? 0 : c.runs);
        }
    }
    EXPECT_TRUE(dialogs_.Errors.empty());
    EXPECT_TRUE(dialogs_.Messages.empty());
}

TEST_F(MainWindowTest, ThePageViewDoesNotRunWhileItsFlagIsSet) {
    Start();
    Open(kSample);
    TForm1& f = *form_;
    // A non-zero tag blocks rendering: the select leaves page 1 shown and does not clear the tag.
    f.ThumbStrip1->SetTag(1);
    f.ThumbStrip1ImageSelect(2);
    EXPECT_EQ(Shown().Width(), 816); // still page 1
    EXPECT_EQ(f.ThumbStrip1->Tag(), 1);

    f.ThumbStrip1->SetTag(0);
    f.ThumbStrip1ImageSelect(2);
    // With the tag cleared, page 3 renders at its 667 x 400 size.
    EXPECT_EQ(Shown().Width(), 667);
    EXPECT_EQ(Shown().Height(), 400);
    EXPECT_EQ(f.ThumbStrip1->Tag(), 0);

    // Out-of-range indexes render the first and the last page.
    f.ThumbStrip1ImageSelect(-5);
    EXPECT_EQ(Shown().Width(), 816);
    f.ThumbStrip1ImageSelect(99);
    EXPECT_EQ(Shown().Width(), 667);
}

// ---- zoom and context menu -------------------------------------------------

TEST_F(MainWindowTest, ZoomStepsByTenPointsWithinTheirLimits) {
    Start();
    Open(kSample);
    TForm1& f = *form_;
    const QString untouched = QStringLiteral("untouched");
    // Zoom-in items add 10 only if the result stays at most 510: 500 goes to 510, while 510 and
    // 500.5 stay put. Zoom-out items subtract 10 down to 0.5 at least: 10.5 goes to 0.5, while 10
    // stays put because 0 is refused. Actual-size items set 100. labelled tells whether the label
    // is rewritten; a refused step leaves it as it was.
    const struct {
        double from;
        QAction* command;
        double to;
        bool labelled;
    } steps[] = {
        {500, f.N23, 510, true},  {510, f.N23, 510, false}, {500.5, f.N16, 500.5, false},
        {100, f.N16, 110, true},  {20, f.N24, 10, true},    {10, f.N24, 10, false},
        {15, f.N17, 5, true},     {10.5, f.N17, 0.5, true}, {250, f.N22, 100, true},
        {37.5, f.N15, 100, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.command->objectName().toStdString() + " from " + std::to_string(s.from));
        f.ImageView1->SetZoom(s.from);
        // A marker text shows whether the command touched the label at all.
        f.Panel2->setText(untouched);
        s.command->trigger();
        EXPECT_DOUBLE_EQ(f.ImageView1->Zoom(), s.to);
        // The label prints the zoom with up to 15 significant digits, so 0.5 shows as "0.5" and
        // 510 as "510".
        EXPECT_EQ(f.Panel2->text(), s.labelled
                                        ? QStringLiteral("显示比例:") +
                                              QString::number(s.to, 'g', 15) + QLatin1Char('%')
                                        : untouched);
    }
}

TEST_F(MainWindowTest, FitCommandsFitThePictureAndLabelTheZoom) {
    Start();
    Open(kSample);
    TForm1& f = *form_;
    // Fits are judged against the viewer's contents rectangle, using page 1's 816 x 1056 size.
    const QSize area = f.ImageView1->contentsRect().size();
    const struct {
        QAction* command;
        std::function<bool(double w, double h)> fits;
    } fits[] = {
        {f.N19,
         [&](double w, double h) {
             return w <= area.width() && h <= area.height() &&
                    (std::abs(w - area.width()) < 1 || std::abs(h - area.height()) < 1);
         }},
        {f.N13, [&](double w, double) { return w <= area.width() && w > area.width() - 30; }},
        {f.N21, [&](double, double h) { return h <= area.height() && h > area.height() - 30; }},
    };
    for (const auto& fit : fits) {
        SCOPED_TRACE(fit.command->objectName().toStdString());
        f.ImageView1->SetZoom(100);
        fit.command->trigger();
        const double zoom = f.ImageView1->Zoom();
        // A zoom still at 100 would mean the command did nothing.
        EXPECT_NE(zoom, 100.0);
        EXPECT_TRUE(fit.fits(816 * zoom / 100, 1056 * zoom / 100)) << zoom;
        EXPECT_EQ(f.Panel2->text(),
                  QStringLiteral("显示比例:") + QString::number(zoom, 'g', 15) + QLatin1Char('%'));
    }
}

TEST_F(MainWindowTest, ZoomCommandsDoNothingOnAnEmptyStrip) {
    Start();
    TForm1& f = *form_;
    f.ImageView1->SetZoom(250);
    // With no document, every context item does nothing: the zoom stays at 250 and the empty label
    // stays empty.
    for (QAction* command : f.pm1->actions()) {
        SCOPED_TRACE(command->objectName().toStdString());
        command->trigger();
        EXPECT_EQ(f.ImageView1->Zoom(), 250.0);
        EXPECT_TRUE(f.Panel2->text().isEmpty());
    }
}

TEST_F(MainWindowTest, TheContextMenuOpensOnlyOverADocument) {
    Start();
    TForm1& f = *form_;
    const QPoint where = f.ImageView1->mapToGlobal(QPoint(40, 40));
    // The call returns whether the menu was shown; with no document it must not show.
    EXPECT_FALSE(f.ImageView1->ShowPopupMenu(where));
    EXPECT_FALSE(f.pm1->isVisible());

    Open(kSample);
    EXPECT_TRUE(f.ImageView1->ShowPopupMenu(where));
    EXPECT_TRUE(f.pm1->isVisible());
    // The menu is closed so that no popup stays open into TearDown.
    f.pm1->close();
}

TEST_F(MainWindowTest, WheelZoomInTheViewerUpdatesTheLabel) {
    Start();
    Open(kSample);
    TForm1& f = *form_;
    const QPointF at(50, 50);
    const struct {
        int delta;
        double factor;
    } wheels[] = {{120, TImageView::kWheelFactor}, {-120, 1 / TImageView::kWheelFactor}};
    for (const auto& w : wheels) {
        SCOPED_TRACE(w.delta);
        f.ImageView1->SetZoom(100);
        // The Control modifier turns the wheel into zoom instead of scrolling; the event goes to
        // the viewport, where the viewer handles its input.
        QWheelEvent wheel(at, f.ImageView1->viewport()->mapToGlobal(at), QPoint(),
                          QPoint(0, w.delta), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase,
                          false);
        QCoreApplication::sendEvent(f.ImageView1->viewport(), &wheel);
        EXPECT_DOUBLE_EQ(f.ImageView1->Zoom(), 100 * w.factor);
        EXPECT_EQ(f.Panel2->text(), QStringLiteral("显示比例:") +
                                        QString::number(100 * w.factor, 'g', 15) +
                                        QLatin1Char('%'));
    }
}

// ---- settings --------------------------------------------------------------

TEST_F(MainWindowTest, SettingsAreWrittenOnCloseAndReadBackOnStart) {
    Start();
    form_->cb_cut->setCurrentIndex(2);
    form_->e_width->setValue(640);
    form_->e_height->setValue(480);
    form_->e_xz->setValue(-30);
    form_->ImageView1->SetZoom(75);
    // The frame size is taken before closing, because the file stores it while left and top are
    // written as 0.
    const QSize size = form_->frameGeometry().size();
    CloseWindow();

    // The exact text, key order included, is what the close sequence writes: a [Form1] section,
    // geometry, the four fields, the zoom and six pm1 entries at 0.
    const std::string expected = "[Form1]\nleft=0\ntop=0\nwidth=" + std::to_string(size.width()) +
                                 "\nheight=" + std::to_string(size.height()) +
                                 "\ne_xz=-30\ncb_cut=2\ne_width=640\ne_height=480\n"
                                 "ImageView1=75\npm1_N12=0\npm1_N13=0\npm1_N14=0\n"
                                 "pm1_N15=0\npm1_N16=0\npm1_N17=0\n";
    EXPECT_EQ(ReadText(SettingsFile()), expected);

    // A second start reads the file back into the fields and the zoom; the rotation field stays
    // hidden.
    Start();
    EXPECT_EQ(form_->cb_cut->currentIndex(), 2);
    EXPECT_EQ(form_->e_width->value(), 640);
    EXPECT_EQ(form_->e_height->value(), 480);
    EXPECT_EQ(form_->e_xz->value(), -30);
    EXPECT_FALSE(form_->e_xz->isVisible());
    EXPECT_EQ(form_->ImageView1->Zoom(), 75.0);
    // The saved position and size are not applied: the window covers the
    // work area as always.
    EXPECT_EQ(form_->frameGeometry(), form_->screen()->availableGeometry());
}

TEST_F(MainWindowTest, RestoredRotationAndCropApplyToEveryPage) {
    // The file holds a position and size as well, but placement ignores them.
    test::WriteFile(SettingsFile(), "[Form1]\nleft=10\ntop=10\nwidth=300\nheight=200\n"
                                    "e_xz=90\ncb_cut=1\ne_width=1000\ne_height=2000\n"
                                    "ImageView1=250\n");
    Start();
    TForm1& f = *form_;
    EXPECT_EQ(f.e_xz->value(), 90);
    EXPECT_FALSE(f.e_xz->isVisible());
    EXPECT_EQ(f.cb_cut->currentIndex(), 1);
    EXPECT_EQ(f.ImageView1->Zoom(), 250.0);
    EXPECT_EQ(f.frameGeometry(), f.screen()->availableGeometry());

    Open(kSample);
    // Rendering resets the restored 250 zoom to 100. Page 1 turned is 1055 x 815, and the 1000 x
    // 2000 crop cuts only its width.
    EXPECT_EQ(Shown().Width(), 1000); // page 1 turned to 1055 x 815, then cropped
    EXPECT_EQ(Shown().Height(), 815);
    EXPECT_EQ(f.ImageView1->Zoom(), 100.0);
    // The same saved mode and angle apply on the next page without touching the fields.
    f.ThumbStrip1ImageSelect(1); // A4, 794 x 1123, turned: 1122 x 793
    EXPECT_EQ(Shown().Width(), 1000);
    EXPECT_EQ(Shown().Height(), 793);
}

TEST_F(MainWindowTest, RestoredValuesAreBroughtIntoTheFieldsRanges) {
    // Each line is the whole [Form1] section, and the other fields must keep their defaults. An
    // out-of-range mode falls back to 0; out-of-range numbers are clamped to the field's limits;
    // empty or non-numeric values leave the default; keys match regardless of case.
    const struct {
        const char* line;
        int cut, width, height, angle;
    } cases[] = {
        {"cb_cut=-1", 0, 500, 500, 0},       {"cb_cut=2", 2, 500, 500, 0},
        {"cb_cut=3", 0, 500, 500, 0},        {"cb_cut=x", 0, 500, 500, 0},
        {"e_width=20000", 0, 10000, 500, 0}, {"e_width=3", 0, 15, 500, 0},
        {"e_width=", 0, 500, 500, 0},        {"e_height=abc", 0, 500, 500, 0},
        {"e_xz=-400", 0, 500, 500, -360},    {"E_XZ=45", 0, 500, 500, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test::WriteFile(SettingsFile(), std::string("[Form1]\n") + c.line + "\n");
        Start();
        EXPECT_EQ(form_->cb_cut->currentIndex(), c.cut);
        EXPECT_EQ(form_->e_width->value(), c.width);
        EXPECT_EQ(form_->e_height->value(), c.height);
        EXPECT_EQ(form_->e_xz->value(), c.angle);
        // Closing writes the settings again; the next case overwrites that file before it starts.
        CloseWindow();
    }
}

} // namespace
} // namespace pagora

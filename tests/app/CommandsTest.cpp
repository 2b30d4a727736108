// The window's save and extract commands: the shown page and every page as
// image files, the page text, and the images placed on the pages. The saved
// files are read back with readers of their own (Qt, libtiff, OpenJPEG, the
// PDF engine drawing a saved PDF), never with the program's writers.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>
#include <iconv.h>

#include "AppTestSupport.h"
#include "HostilePdfs.h"
#include "PdfBuilder.h"
#include "TestFiles.h"
#include "TestPaths.h"
#include "app/ImageView.h"
#include "app/ThumbStrip.h"
#include "app/main.h"
#include "imaging/Jp2TestSupport.h"
#include "imaging/LibTiffSupport.h"
#include "pdfengine/fpdf.h"
#include "progress/qxProgress.h"
#include "util/PageRender.h"

namespace pagora {
namespace {

namespace fs = std::filesystem;
using test::kCorpusDir;
using test::kSamplesDir;
using test::WaitUntil;

// The tests depend on this file having three pages. At 96 pixels per inch they render to 816 x
// 1056, 794 x 1123 and 667 x 400 pixels.
const fs::path kSample = kSamplesDir / "sample.pdf";

// ---- reading the saved files back ------------------------------------------

// Draws page 1 of a saved PDF at `width` x `height` pixels with the engine
// (which the window keeps running).
QImage DrawPdf(const fs::path& path, int width, int height) {
    // The document is opened separately from the window's, with an empty password. If it fails to
    // load, the result is a null QImage, and callers check for that with isNull.
    const FPDF_DOCUMENT document = FPDF_LoadDocument(path.c_str(), "");
    if (document == 0)
        return {};
    const FPDF_PAGE page = FPDF_LoadPage(document, 0);
    // Three bytes per pixel, so the engine can write straight into the image's memory.
    QImage image(width, height, QImage::Format_BGR888);
    image.fill(Qt::white);
    // The engine is given the image's real stride because QImage pads each row to a multiple of 4
    // bytes. For example, a 667-pixel row of 3 bytes is 2001 bytes, stored as 2004.
    const FPDF_DC dc{image.bits(), width, height, static_cast<int>(image.bytesPerLine())};
    const bool drawn = FPDF_RenderPage(dc, page, 0, 0, width, height, 0, 0);
    // The page is closed before its document, the reverse of the order in which they were opened.
    FPDF_ClosePage(page);
    FPDF_CloseDocument(document);
    // The engine draws blue, green, red bytes: Format_BGR888's order.
    return drawn ? image : QImage();
}

// A saved image file through a reader that is not the program's: Qt for BMP,
// PNG, JPEG and GIF, libtiff, OpenJPEG, and the engine for PDF (drawn at
// `width` x `height`).
QImage ReadImage(const fs::path& path, const std::string& reader, int width = 0, int height = 0) {
    // Only the PDF reader uses width and height, so the other readers leave them at 0.
    if (reader == "PDF")
        return DrawPdf(path, width, height);
    // For every reader except TIFF and JP2, the reader name is the format string Qt understands
    // ("BMP", "JPEG", "PNG", "GIF").
    if (reader != "TIFF" && reader != "JP2")
        return QImage(QString::fromStdString(path.string()), reader.c_str());
    // The TIFF and JP2 decoders take a byte vector, so the file's bytes are copied into one.
    const std::string text = test::FileText(path);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (reader == "TIFF") {
        const test::TDecodedTiff tiff = test::DecodeTiff(bytes, 0, true);
        // Any reported decode error counts as a failed read, even when pixels came back. A
        // half-read file therefore never matches.
        if (!tiff.Decoded || tiff.Rgba.empty() || !tiff.Errors.empty())
            return {};
        QImage image(static_cast<int>(tiff.Width), static_cast<int>(tiff.Height),
                     QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                // The pixels are stored row by row, at index y * Width + x. The casts to size_t
                // happen before multiplying. Example: for Width 816, pixel (5, 1055) is at 860880
                // + 5.
                const std::uint32_t p = tiff.Rgba[static_cast<std::size_t>(y) * tiff.Width +
                                                  static_cast<std::size_t>(x)];
                // TIFFGetR, TIFFGetG and TIFFGetB are libtiff's macros that pull each channel out
                // of a packed RGBA value.
                image.setPixel(x, y,
                               qRgb(static_cast<int>(TIFFGetR(p)), static_cast<int>(TIFFGetG(p)),
                                    static_cast<int>(TIFFGetB(p))));
            }
        return image;
    }
    const test::TJp2Image jp2 = test::DecodeJp2(bytes);
    // Only a three-component image is turned into RGB. Any other layout returns a null image,
    // which fails the caller's checks.
    if (!jp2.Ok || jp2.Components.size() != 3)
        return {};
    QImage image(jp2.Width, jp2.Height, QImage::Format_RGB32);
    for (int y = 0; y < jp2.Height; ++y)
        for (int x = 0; x < jp2.Width; ++x) {
            // Each component holds its samples row by row, so one index reads the same pixel from
            // all three components.
            const auto i = static_cast<std::size_t>(y * jp2.Width + x);
            image.setPixel(x, y,
                           qRgb(jp2.Components[0].Samples[i], jp2.Components[1].Samples[i],
                                jp2.Components[2].Samples[i]));
        }
    return image;
}

// The result of Compare. Max is the largest difference in any one channel of any pixel, so Max 0
// means every pixel is exactly equal.
struct TDifference {
    double Mean = 0; // mean absolute difference per channel
    int Max = 0;
};

// `image` against `width` x `height` pixels of a blue-green-red picture whose
// row y is `row(y)`, from column `left`.
TDifference Compare(const std::function<const std::uint8_t*(int)>& row, int left, int width,
                    int height, const QImage& image) {
    // The image must be at least width x height pixels. The callers assert its size before
    // comparing.
    TDifference d;
    std::int64_t sum = 0;
    for (int y = 0; y < height; ++y) {
        // The row pointer is moved 3 * left bytes to reach the first column of the box. For
        // example, left 96 skips 288 bytes.
        const std::uint8_t* bgr = row(y) + 3 * left;
        for (int x = 0; x < width; ++x, bgr += 3) {
            const QRgb got = image.pixel(x, y);
            for (const int v : {std::abs(qBlue(got) - bgr[0]), std::abs(qGreen(got) - bgr[1]),
                                std::abs(qRed(got) - bgr[2])}) {
                sum += v;
                d.Max = std::max(d.Max, v);
            }
        }
    }
    // The sum is averaged over all three channels of every pixel. For example, an 816 x 1056 area
    // divides by 3 * 816 * 1056 = 2,585,088.
    d.Mean = static_cast<double>(sum) / (3.0 * width * height);
    return d;
}

// Compares the viewer's whole buffer, starting at column 0, against a picture read back from a
// file.
TDifference Compare(const TImageBuffer& shown, const QImage& image) {
    return Compare([&](int y) { return shown.ScanLine(y); }, 0, shown.Width(), shown.Height(),
                   image);
}

// A page as the engine renders it for the window (96 pixels per inch),
// through a document of its own.
TPageBitmap Render(const fs::path& pdf, int index) {
    // Only the document and its page count are set, which is the state RenderPage is given here.
    // Afterwards the page left in state.PdfPage is closed, then the document.
    TPdfState state;
    state.PdfDocument = FPDF_LoadDocument(pdf.c_str(), "");
    EXPECT_NE(state.PdfDocument, 0u);
    state.PdfPageCount = FPDF_GetPageCount(state.PdfDocument);
    TPageBitmap bitmap;
    // 96 pixels per inch is 96/72 pixels per point. For example, a 612 x 792-point page becomes
    // 816 x 1056 pixels.
    RenderPage(state, bitmap, index, 96);
    FPDF_ClosePage(state.PdfPage);
    FPDF_CloseDocument(state.PdfDocument);
    return bitmap;
}

// ---- hand-made PDF files ---------------------------------------------------

// Where an image is drawn on a US Letter page (612 x 792 points), in points
// from the page's top-left corner.
struct TPlacement {
    // All four values are in points; Top is measured down from the page's top edge.
    double Left, Top, Width, Height;
};

// US Letter pages, each drawing one 2 x 2 colour image at its placements.
std::string ImagePdf(const std::vector<std::vector<TPlacement>>& pages) {
    // Objects 1 and 2 (catalog and page tree) are left empty and filled in last, once the list of
    // kids is known. Object 3 is the one image that every placement on every page draws.
    std::vector<std::string> objects(3);
    std::string kids;
    // 12 bytes: 2 x 2 pixels, 3 samples each, 8 bits per sample.
    const std::string pixels("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\x00", 12);
    objects[2] = test::PdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace "
                                 "/DeviceRGB /BitsPerComponent 8",
                                 pixels);
    for (const auto& placements : pages) {
        std::string contents;
        for (const TPlacement& p : placements) {
            char cm[160];
            // The cm matrix scales the image's unit square to Width x Height points and moves it
            // into place. PDF measures y upward from the bottom, so the image's lower edge is at
            // 792 - Top - Height. For example, Top 144 and Height 100 give 548.
            std::snprintf(cm, sizeof cm, "q %g 0 0 %g %g %g cm /Im1 Do Q\n", p.Width, p.Height,
                          p.Left, 792 - p.Top - p.Height);
            contents += cm;
        }
        // Each page takes two objects: its dictionary, then its content stream right after it. The
        // first page is object 4 (three objects already exist) and its contents are object 5.
        const std::size_t page = objects.size() + 1;
        kids += std::to_string(page) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
                          "/XObject << /Im1 3 0 R >> >> /Contents " +
                          std::to_string(page + 1) + " 0 R >>");
        objects.push_back(test::PdfStream("", contents));
    }
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    // Count equals the number of inner vectors. A page with no placements still gets a page object
    // with an empty content stream.
    objects[1] =
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return test::BuildPdf(objects);
}

// ---- GBK, independently of the program's converter --------------------------

// The page text as the one-page text file must hold it: every code point in
// GBK (glibc's iconv), "?" for one that GBK cannot write.
std::string ExpectedGbk(const std::vector<FPDF_WCHAR>& units) {
    // The GBK conversion is done with glibc's iconv, one code point at a time. That way a
    // character GBK cannot hold becomes exactly one "?" and does not stop the rest.
    iconv_t cd = iconv_open("GBK", "UTF-32LE");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        // A high surrogate followed by a low one is joined into one code point. For example,
        // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the low unit is
        // skipped.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        char in[4];
        std::memcpy(in, &cp, 4);
        char gbk[8];
        char* inPtr = in;
        char* outPtr = gbk;
        std::size_t inLeft = 4;
        std::size_t outLeft = sizeof gbk;
        // Resets iconv's state before each code point, so a failed conversion leaves nothing
        // behind for the next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // A surrogate that was not joined above is never passed to iconv and counts as "?".
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        // iconv returns (size_t)-1 when it cannot convert, for example when the character has no
        // GBK form. That case also writes "?".
        if (!surrogate &&
            iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1))
            out.append(gbk, static_cast<std::size_t>(outPtr - gbk));
        else
            out += '?';
    }
    iconv_close(cd);
    return out;
}

// The page's text from the engine as 16-bit units, read from a separate document, for ExpectedGbk
// to convert.
std::vector<FPDF_WCHAR> EngineText(const fs::path& pdf, int index) {
    const FPDF_DOCUMENT document = FPDF_LoadDocument(pdf.c_str(), "");
    EXPECT_NE(document, 0u);
    // The first call passes no buffer and size 0; its result is used as the buffer size.
    std::vector<FPDF_WCHAR> text(
        static_cast<std::size_t>(FPDFText_PageToText(document, index, nullptr, 0, 0)));
    const int got =
        FPDFText_PageToText(document, index, text.data(), static_cast<int>(text.size()), 0);
    // Trims the text to what the second call reports it wrote. A negative result leaves the text
    // empty.
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    FPDF_CloseDocument(document);
    return text;
}

// ---- the fixture -----------------------------------------------------------

// Records every text the status bar shows while a command pumps events and,
// given the page viewer, the text it shows while each page loads into it
// (a command may handle events less often than it loads pages).
class TStatusRecorder {
public:
    explicit TStatusRecorder(QLabel* panel, TImageView* viewer = nullptr) : viewer_(viewer) {
        // A text is recorded only when it differs from the last one, so a text shown over many
        // timer ticks appears once.
        const auto record = [this, panel] {
            if (Texts.empty() || Texts.back() != panel->text())
                Texts.push_back(panel->text());
        };
        // A timer with interval 0 fires every time the event loop runs. Only texts that were on
        // screen while events were processed are seen.
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, record);
        timer_.start();
        if (viewer_ != nullptr) {
            // The viewer's existing handler is kept. The new handler calls it first, so the window
            // still does its own work on each loaded page.
            loaded_ = viewer_->IO().OnImageLoaded;
            viewer_->IO().OnImageLoaded = [this, record](int dpiX, int dpiY) {
                if (loaded_)
                    loaded_(dpiX, dpiY);
                record();
            };
        }
    }
    // Puts the viewer's handler back. Otherwise the viewer would keep a function that captured a
    // destroyed recorder.
    ~TStatusRecorder() {
        if (viewer_ != nullptr)
            viewer_->IO().OnImageLoaded = loaded_;
    }
    // Copying is not allowed because both the timer's connection and the viewer hook capture this.
    TStatusRecorder(const TStatusRecorder&) = delete;
    TStatusRecorder& operator=(const TStatusRecorder&) = delete;
    std::vector<QString> Texts;

private:
    QTimer timer_;
    TImageView* viewer_;
    std::function<void(int, int)> loaded_;
};

// Each test works in its own scratch folder, answers dialogs from dialogs_, and drives one TForm1
// held in form_.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is named after the test and emptied first, so file listings show only what
        // this test wrote.
        dir_ = test::ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    void TearDown() override {
        // The window is closed and destroyed here, before the members are destroyed in reverse
        // order. It is therefore gone before dialogScope_ removes the scripted dialogs.
        if (form_ != nullptr)
            form_->close();
        form_.reset();
    }

    // Starts the window with the design's settings.
    void Start() {
        // Deleting the settings file makes every Start use the design's defaults. Tests that check
        // what a restart keeps create a new TForm1 directly instead, so the file survives.
        fs::remove((ConfigFolder() + kSettingsFile).toStdString());
        form_ = std::make_unique<TForm1>();
        form_->show();
        // Startup is treated as finished once Timer1 is no longer active. Settle then runs
        // whatever events that posted.
        ASSERT_TRUE(WaitUntil([&] { return !form_->Timer1->isActive(); }));
        test::Settle();
    }

    void Open(const fs::path& path) {
        // The answer is queued before the command. The scripted dialog takes the front answer when
        // the open dialog is shown.
        dialogs_.FileAnswers.push_back(QString::fromStdString(path.string()));
        form_->N2Click();
        // The text after << is evaluated only when the assertion fails, and then Errors has at
        // least one entry.
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
    }

    // Writes a PDF into the scratch folder, starts the window and opens it.
    fs::path OpenMade(const std::string& name, const std::string& pdf) {
        const fs::path path = dir_ / name;
        test::WriteFile(path, pdf);
        Start();
        Open(path);
        return path;
    }

    // Turns any path, file or folder, into the QString form the dialogs and messages use.
    QString Folder(const fs::path& path) const { return QString::fromStdString(path.string()); }

    // The one message shown, or "" when none or more.
    QString OnlyMessage() const {
        // Expects exactly one message with the caption the window uses. If there are none or
        // several, it returns an empty string, which then fails the caller's comparison.
        EXPECT_EQ(dialogs_.Messages.size(), 1u);
        if (dialogs_.Messages.size() != 1)
            return {};
        EXPECT_EQ(dialogs_.Messages[0].Caption, QStringLiteral("提示"));
        return dialogs_.Messages[0].Text;
    }
    QString OnlyError() const {
        EXPECT_EQ(dialogs_.Errors.size(), 1u);
        return dialogs_.Errors.size() == 1 ? dialogs_.Errors[0] : QString();
    }

    const TImageBuffer& Shown() const { return form_->ImageView1->Buffer(); }

    // Members are built in declaration order, so dialogScope_ installs a dialogs_ object that
    // already exists. They are destroyed in reverse order, so the dialogs are removed before
    // dialogs_ is destroyed.
    test::TScriptedDialogs dialogs_;
    test::TDialogScope dialogScope_{dialogs_};
    std::unique_ptr<TForm1> form_;
    fs::path dir_;
};

// Every command, by the order of the task list.
struct TCommand {
    const char* Name;
    // Runs one command on the window, so a table of commands can be run in a loop.
    std::function<void(TForm1&)> Run;
};

// ---- saving the shown page -------------------------------------------------

struct TFormatCase {
    const char* Extension;
    const char* Reader;
    // For lossy formats, the upper bound of Compare's Mean. For 0, the test instead requires Max
    // 0.
    double MeanBound; // lossless formats: 0, every pixel equal
};

// GIF holds 256 colours of a page with more shades of anti-aliased text, and
// JPEG is lossy; both stay close.
const TFormatCase kFormats[] = {
    {".bmp", "BMP", 0.0}, {".jpg", "JPEG", 2.0}, {".png", "PNG", 0.0}, {".tif", "TIFF", 0.0},
    {".gif", "GIF", 1.5}, {".jp2", "JP2", 0.0},  {".pdf", "PDF", 0.0},
};

// ---- opening from elsewhere: drops, recent files ---------------------------

TEST_F(CommandsTest, DroppedAndRecentFilesOpenAndTheRecentFilesAreKept) {
    Start();
    const fs::path copy = dir_ / "copy.pdf";
    fs::copy_file(kSample, copy);
    // Sends DragEnter, then Drop, synchronously. The enter event has to be accepted, as a real
    // drag needs before a drop arrives.
    const auto drop = [&](const fs::path& path) {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path.string()))});
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(form_.get(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(form_.get(), &dropped);
    };
    const auto title = [&] { return form_->windowTitle().toStdString(); };
    EXPECT_FALSE(form_->N29->isEnabled()); // nothing opened yet

    drop(kSample);
    // sample.pdf has three pages, so three thumbnails mean the dropped file has been opened.
    ASSERT_TRUE(WaitUntil([&] { return form_->ThumbStrip1->ItemCount() == 3; }));
    EXPECT_NE(title().find(kSample.string()), std::string::npos);
    form_->OpenFile(QString::fromStdString(copy.string()));
    ASSERT_TRUE(WaitUntil([&] { return title().find("copy.pdf") != std::string::npos; }));
    // Newest first: the copy was opened after the sample.
    EXPECT_EQ(form_->RecentFiles(), QStringList({QString::fromStdString(copy.string()),
                                                 QString::fromStdString(kSample.string())}));

    // The menu lists them, the last first; choosing one opens it.
    ASSERT_TRUE(form_->N29->isEnabled());
    // The second recent entry is the sample. Triggering it moves the sample back to the front of
    // the list.
    auto* second = form_->N29->findChild<QAction*>(QStringLiteral("recent2"));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->text().toStdString().find("sample.pdf"), std::string::npos);
    second->trigger();
    ASSERT_TRUE(WaitUntil([&] { return title().find("sample.pdf") != std::string::npos; }));
    EXPECT_EQ(form_->RecentFiles().front().toStdString(), kSample.string());

    // A file that is not a PDF is refused as from the open dialog, and is not
    // remembered.
    const fs::path text = dir_ / "notes.pdf";
    test::WriteFile(text, "not a pdf");
    drop(text);
    ASSERT_TRUE(WaitUntil([&] { return !dialogs_.Messages.empty(); }));
    EXPECT_EQ(dialogs_.Messages.front().Text, QStringLiteral("打开pdf文件失败!"));
    // Still two entries: a file that failed to open is not remembered.
    EXPECT_EQ(form_->RecentFiles().size(), 2);

    // They come back with the next start.
    form_->close();
    // Made directly, without Start, so the settings file the closed window wrote is read again.
    form_ = std::make_unique<TForm1>();
    form_->show();
    ASSERT_TRUE(WaitUntil([&] { return !form_->Timer1->isActive(); }));
    EXPECT_EQ(form_->RecentFiles().size(), 2);
    EXPECT_EQ(form_->RecentFiles().front().toStdString(), kSample.string());
}

// ---- a long open: the first page at once, cancel -----------------------------

TEST_F(CommandsTest, ALongOpenShowsTheFirstPageAtOnceAndCancelKeepsThePagesMade) {
    // 96 x 72-point pages render at 128 x 96 pixels. A shown width of 128 therefore means the
    // first page is in the viewer.
    const std::vector<std::string> pages(1000, "/MediaBox [0 0 96 72]");
    const fs::path pdf = dir_ / "long.pdf";
    test::WriteFile(pdf, test::PagesPdf(pages));
    Start();
    // Looks in while the open runs (its page loop handles timers), then
    // cancels with the progress window's button or with Esc.
    struct TSeen {
        int Made = 0;
        bool Loading = false;
        bool FirstPageShown = false;
        bool ButtonShown = false;
    };
    // The same window runs both rounds. Each round opens the file again and cancels it in a
    // different way.
    for (const bool byButton : {true, false}) {
        SCOPED_TRACE(byButton ? "the Cancel button" : "Esc");
        TSeen seen;
        QTimer probe;
        probe.setInterval(5);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            // The probe waits for 20 thumbnails and then acts once. After that, a nonzero
            // seen.Made keeps later ticks from cancelling again.
            if (form_->ThumbStrip1->ItemCount() < 20 || seen.Made > 0)
                return;
            seen.Made = form_->ThumbStrip1->ItemCount();
            seen.Loading = form_->Loading();
            seen.FirstPageShown = form_->ImageView1->Buffer().Width() == 128;
            Tf_qxprogress* progress = ProgressWindow();
            seen.ButtonShown = progress != nullptr && progress->btnCancel->isVisible();
            if (byButton && progress != nullptr)
                progress->btnCancel->click();
            else
                form_->actCancel->trigger();
        });
        probe.start();
        // Open returns only when the open has finished, here because it was cancelled from inside
        // it.
        Open(pdf);
        probe.stop();

        EXPECT_TRUE(seen.Loading);
        EXPECT_TRUE(seen.FirstPageShown);
        EXPECT_TRUE(seen.ButtonShown);
        const int loaded = form_->ThumbStrip1->ItemCount();
        // The pages made before the cancel are kept, so there are at least as many as the probe
        // saw, and fewer than all 1000.
        EXPECT_GE(loaded, seen.Made);
        EXPECT_LT(loaded, 1000);
        // The document's page count is cut down to the pages that were loaded, so commands never
        // reach a page that was not loaded.
        EXPECT_EQ(form_->PdfState().PdfPageCount, loaded);
        EXPECT_EQ(form_->Panel2->text(),
                  QStringLiteral("已取消打开: 共1000页,已载入%1页").arg(loaded));
        // A usable document of those pages.
        EXPECT_FALSE(form_->Loading());
        EXPECT_TRUE(form_->btn_save->isEnabled());
        EXPECT_TRUE(form_->bmp1->isEnabled());
        EXPECT_EQ(ProgressWindow(), nullptr);
    }
}

// ---- keys --------------------------------------------------------------------

TEST_F(CommandsTest, KeysOpenSaveZoomGoToAndTurnPages) {
    Start();
    // Key presses from QTest reach the window reliably only when it is the active window.
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    // Settles after every key, so the events a shortcut posts have run before the test checks the
    // result.
    const auto press = [&](QWidget* where, int key, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(where, static_cast<Qt::Key>(key), modifiers);
        test::Settle();
    };
    const auto zoom = [&] { return form_->ImageView1->Zoom(); };
    const auto page = [&] { return form_->ThumbStrip1->SelectedIndex(); };

    // Ctrl+G and Ctrl+S do nothing without a document; Ctrl+O opens one.
    press(form_.get(), Qt::Key_G, Qt::ControlModifier);
    // Ctrl+G with no document opens no dialog, and neither does Ctrl+S.
    EXPECT_EQ(dialogs_.FileDialogsShown, 0);
    dialogs_.FileAnswers.push_back(Folder(kSample));
    press(form_.get(), Qt::Key_O, Qt::ControlModifier);
    ASSERT_EQ(form_->ThumbStrip1->ItemCount(), 3);

    const struct {
        const char* Name;
        int Key;
        // Each zoom shortcut changes the zoom by 10 from 100 %. Ctrl+0 goes back to 100.
        double Zoom;
    } zooms[] = {{"Ctrl+=", Qt::Key_Equal, 110},
                 {"Ctrl++", Qt::Key_Plus, 120},
                 {"Ctrl+-", Qt::Key_Minus, 110},
                 {"Ctrl+0", Qt::Key_0, 100}};
    for (const auto& z : zooms) {
        SCOPED_TRACE(z.Name);
        press(form_.get(), z.Key, Qt::ControlModifier);
        EXPECT_DOUBLE_EQ(zoom(), z.Zoom);
    }

    // Ctrl+S saves the shown page.
    const fs::path shown = dir_ / "shown.png";
    dialogs_.FileAnswers.push_back(Folder(shown));
    press(form_.get(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(fs::exists(shown));

    // Ctrl+G asks for a page.
    dialogs_.OnModal = [](QDialog& dialog) {
        // The dynamic_cast on a reference throws std::bad_cast if the dialog is not a
        // QInputDialog, and gtest reports that as a failure.
        auto& input = dynamic_cast<QInputDialog&>(dialog);
        EXPECT_EQ(input.intMaximum(), 3);
        input.setIntValue(3);
        return static_cast<int>(QDialog::Accepted);
    };
    press(form_.get(), Qt::Key_G, Qt::ControlModifier);
    // Cleared, so any later modal dialog counts as unexpected.
    dialogs_.OnModal = nullptr;
    // The third page is selected index 2; the strip counts from 0.
    EXPECT_EQ(page(), 2);

    // In the viewer: Home and End; Page Down scrolls within the page, then
    // turns it; Page Up at a page's top goes back to the previous page's end.
    QWidget* view = form_->ImageView1;
    QScrollBar* bar = form_->ImageView1->verticalScrollBar();
    press(view, Qt::Key_Home);
    EXPECT_EQ(page(), 0);
    // PageDown can scroll within a page only if the page is taller than the viewer.
    ASSERT_GT(bar->maximum(), 0) << "the page must be taller than the viewer";
    press(view, Qt::Key_PageDown);
    EXPECT_EQ(page(), 0);
    EXPECT_GT(bar->value(), 0);
    // Moves to the bottom of the page, so the next Space turns to the next page instead of
    // scrolling.
    bar->setValue(bar->maximum());
    press(view, Qt::Key_Space);
    EXPECT_EQ(page(), 1);
    EXPECT_EQ(bar->value(), bar->minimum());
    press(view, Qt::Key_PageUp);
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    press(view, Qt::Key_End);
    EXPECT_EQ(page(), 2);

    // Ctrl+Q closes the window.
    press(form_.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(form_->isVisible());
}

TEST_F(CommandsTest, SaveDialogsSuggestTheDocumentAndPageInTheLastFolder) {
    Start();
    Open(kSample);
    const auto suggested = [&] { return dialogs_.FileRequests.back().Suggested.toStdString(); };
    const fs::path out = dir_ / "out";
    fs::create_directories(out);

    // First beside the document, then where the last file went.
    form_->ThumbStrip1->SetSelectedIndex(1);
    // The selected index 1 is page 2, so the first suggestion is sample_2.bmp in the document's
    // own folder.
    dialogs_.FileAnswers.push_back(Folder(out / "mine.bmp"));
    form_->btn_saveClick();
    EXPECT_EQ(suggested(), (kSamplesDir / "sample_2.bmp").string());
    ASSERT_TRUE(fs::exists(out / "mine.bmp"));
    form_->ThumbStrip1->SetSelectedIndex(2);
    // After a save into out, every dialog suggests out. The one-page commands name the page (index
    // 2 is page 3); the all-text command uses only the document's stem.
    const struct {
        const char* Name;
        std::function<void()> Command;
        fs::path Suggested;
    } cases[] = {
        {"the shown page", [&] { form_->btn_saveClick(); }, out / "sample_3.bmp"},
        {"the page's text", [&] { form_->N8Click(); }, out / "sample_3.txt"},
        {"all text", [&] { form_->N9Click(); }, out / "sample.txt"},
    };
    // The picture dialog's preview should match the size of the page the viewer shows.
    const QSize shownPage(form_->ImageView1->Buffer().Width(),
                          form_->ImageView1->Buffer().Height());
    ASSERT_FALSE(shownPage.isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cancelling writes nothing. Only the suggested name and the preview size are checked.
        dialogs_.FileAnswers.push_back(std::nullopt); // cancelled
        c.Command();
        EXPECT_EQ(suggested(), c.Suggested.string());
        // The picture dialog previews the page it saves; the text dialogs have no pane.
        EXPECT_EQ(dialogs_.FileRequests.back().Preview,
                  c.Suggested.extension() == ".bmp" ? shownPage : QSize());
    }

    // The folder is kept for the next start.
    form_->close();
    // Made directly, without Start, so the saved folder is read from the settings file.
    form_ = std::make_unique<TForm1>();
    form_->show();
    ASSERT_TRUE(WaitUntil([&] { return !form_->Timer1->isActive(); }));
    Open(kSample);
    dialogs_.FileAnswers.push_back(std::nullopt);
    form_->btn_saveClick();
    // A newly opened document shows its first page, so the suggestion is page 1 in the kept
    // folder.
    EXPECT_EQ(suggested(), (out / "sample_1.bmp").string());
}

TEST_F(CommandsTest, ARestoredRotationIsShownAndCanBeReset) {
    // As designed the rotation field is hidden, yet its value comes back from
    // the settings file.
    test::WriteFile((ConfigFolder() + kSettingsFile).toStdString(), "[Form1]\ne_xz=90\n");
    form_ = std::make_unique<TForm1>();
    form_->show();
    ASSERT_TRUE(WaitUntil([&] { return !form_->Timer1->isActive(); }));
    ASSERT_FALSE(form_->e_xz->isVisible());
    EXPECT_TRUE(form_->lbl_rotation->isVisible());
    EXPECT_EQ(form_->lbl_rotation->text(), QStringLiteral("页面旋转90°(设置中保存的角度)"));
    EXPECT_TRUE(form_->N31->isEnabled());
    Open(kSample);
    const TImageBuffer& shown = form_->ImageView1->Buffer();
    // A 90-degree turn swaps the sides: the 816 x 1056 first page is shown 1056 x 816.
    ASSERT_GT(shown.Width(), shown.Height()); // a portrait page, turned

    form_->N31->trigger();
    EXPECT_EQ(form_->e_xz->value(), 0);
    EXPECT_FALSE(form_->lbl_rotation->isVisible());
    EXPECT_FALSE(form_->N31->isEnabled());
    // shown is a reference to the viewer's buffer, so it already holds the page shown again after
    // the reset.
    EXPECT_LT(shown.Width(), shown.Height()); // shown again, upright
}

TEST_F(CommandsTest, TheZoomModeIsKeptAcrossPagesWhenChosen) {
    Start();
    Open(kSample);
    const auto zoom = [&] { return form_->ImageView1->Zoom(); };
    // Does what a click does: selects the thumbnail and calls the select handler that shows the
    // page.
    const auto show = [&](int index) {
        form_->ThumbStrip1->SetSelectedIndex(index);
        form_->ThumbStrip1ImageSelect(index);
    };
    // As designed: each page comes at 100 %.
    EXPECT_FALSE(form_->N30->isChecked());
    form_->N20->trigger(); // fit width
    const double fitWidth = zoom();
    // A fit width of exactly 100 could not be told apart from the default zoom, so it is excluded.
    ASSERT_NE(fitWidth, 100);
    show(1);
    EXPECT_DOUBLE_EQ(zoom(), 100);

    // Kept: the fit, or the zoom chosen, applies to the next page too.
    form_->N30->trigger();
    ASSERT_TRUE(form_->N30->isChecked());
    form_->N20->trigger();
    show(0);
    EXPECT_DOUBLE_EQ(zoom(), fitWidth); // same page size, same fit
    form_->N23->trigger();
    // Two zoom-in steps give a zoom that is neither 100 nor the fit.
    form_->N23->trigger();
    const double chosen = zoom();
    show(2);
    EXPECT_DOUBLE_EQ(zoom(), chosen);

    // The choice is kept in the settings file.
    form_->close();
    form_ = std::make_unique<TForm1>();
    form_->show();
    ASSERT_TRUE(WaitUntil([&] { return !form_->Timer1->isActive(); }));
    EXPECT_TRUE(form_->N30->isChecked());
}

TEST_F(CommandsTest, TheShownPageIsSavedInEveryFormatAsTheViewerShowsIt) {
    Start();
    Open(kSample);
    // The rotation is set before page 3 is shown, so the viewer's picture is turned. The saved
    // file has to match this turned picture, not a fresh render.
    form_->e_xz->setValue(90); // the viewer's picture, not the rendered page
    form_->ThumbStrip1->SetSelectedIndex(2);
    form_->ThumbStrip1ImageSelect(2);
    // A copy, not a reference, so the expected picture stays the same while the window saves.
    const TImageBuffer shown = Shown();
    ASSERT_LT(shown.Width(), shown.Height()); // 667 x 400 turned upright

    for (const TFormatCase& c : kFormats) {
        SCOPED_TRACE(c.Extension);
        // Messages are cleared each round, so OnlyMessage sees only this save's message.
        dialogs_.Messages.clear();
        const fs::path file = dir_ / (std::string("page") + c.Extension);
        dialogs_.FileAnswers.push_back(QString::fromStdString(file.string()));
        form_->btn_save->click();
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
        // The success message is a carriage return followed by the full path.
        EXPECT_EQ(OnlyMessage(), QStringLiteral("保存完毕!\r") + Folder(file));
        // The width and height are used only by the PDF reader, which draws the saved page at the
        // size shown.
        const QImage image = ReadImage(file, c.Reader, shown.Width(), shown.Height());
        ASSERT_FALSE(image.isNull());
        ASSERT_EQ(image.width(), shown.Width());
        ASSERT_EQ(image.height(), shown.Height());
        const TDifference d = Compare(shown, image);
        if (c.MeanBound == 0.0)
            EXPECT_EQ(d.Max, 0);
        else
            EXPECT_LE(d.Mean, c.MeanBound);
        // Saving leaves the viewer's picture as it was.
        EXPECT_EQ(Compare(shown, ReadImage(dir_ / "page.bmp", "BMP")).Max, 0);
    }
    EXPECT_EQ(dialogs_.FileRequests.back().Name, QStringLiteral("SaveImageDialog1"));
}

TEST_F(CommandsTest, TheExtensionDecidesTheFormatInAnyCaseAndOthersAreRefused) {
    Start();
    Open(kSample);
    const struct {
        const char* name;
        const char* reader; // nullptr: nothing may be written
        QString message;
    } cases[] = {
        {"report.JPG", "JPEG", QString()},
        {"report.Png", "PNG", QString()},
        {"report.jpeg", nullptr, QStringLiteral("不支持的文件类型: .jpeg")},
        {"report.tiff", nullptr, QStringLiteral("不支持的文件类型: .tiff")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs_.Messages.clear();
        const fs::path file = dir_ / c.name;
        dialogs_.FileAnswers.push_back(QString::fromStdString(file.string()));
        // Calls the save handler directly, without the button, so only the dialog's answer decides
        // what happens.
        form_->btn_saveClick();
        EXPECT_TRUE(dialogs_.Errors.empty());
        if (c.reader == nullptr) {
            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(OnlyMessage(), c.message);
        } else {
            EXPECT_EQ(OnlyMessage(), QStringLiteral("保存完毕!\r") + Folder(file));
            const QImage image = ReadImage(file, c.reader);
            // 816 x 1056: page 1 at 96 pixels per inch.
            EXPECT_EQ(image.width(), 816);
            EXPECT_EQ(image.height(), 1056);
        }
    }
    // Only the two accepted names produced files. The refused extensions left nothing behind.
    EXPECT_EQ(test::FileNamesIn(dir_), (std::vector<std::string>{"report.JPG", "report.Png"}));

    // A cancelled dialog writes nothing and says nothing.
    dialogs_.Messages.clear();
    dialogs_.FileAnswers.push_back(std::nullopt);
    form_->btn_saveClick();
    EXPECT_TRUE(dialogs_.Messages.empty());
}

TEST_F(CommandsTest, ANameWithoutExtensionGetsTheSelectedFiltersExtension) {
    Start();
    Open(kSample);
    // A folder with a dot in its name, used below to check that a dot in the path before the file
    // name is not taken as an extension.
    fs::create_directories(dir_ / "v1.2");
    const struct {
        int filterIndex; // the filter selected when the user confirms
        const char* typed;
        const char* written;
        const char* reader;
    } cases[] = {
        {1, "page", "page.bmp", "BMP"}, // the filter selected at start
        {3, "page", "page.png", "PNG"},
        {6, "v1.2/page", "v1.2/page.jp2", "JP2"}, // a dot in the folder is no extension
        {3, "report.JPG", "report.JPG", "JPEG"},  // an extension typed stays
        {2, "scan.png", "scan.png", "PNG"},       // also under another filter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.filterIndex) + " " + c.typed);
        dialogs_.Messages.clear();
        // Sets the filter as if the user had picked it before confirming. The dialog's answer then
        // gives only the typed name.
        form_->SaveImageDialog1->SetFilterIndex(c.filterIndex);
        dialogs_.FileAnswers.push_back(QString::fromStdString((dir_ / c.typed).string()));
        form_->btn_save->click();
        EXPECT_TRUE(dialogs_.Errors.empty());
        const fs::path file = dir_ / c.written;
        EXPECT_EQ(OnlyMessage(), QStringLiteral("保存完毕!\r") + Folder(file));
        // The dialog's file name is updated to the name with the extension that was written.
        EXPECT_EQ(form_->SaveImageDialog1->FileName(), Folder(file));
        const QImage image = ReadImage(file, c.reader);
        EXPECT_EQ(image.width(), 816);
        EXPECT_EQ(image.height(), 1056);
    }
    EXPECT_EQ(test::FileNamesIn(dir_),
              (std::vector<std::string>{"page.bmp", "page.png", "report.JPG", "scan.png", "v1.2"}));
    EXPECT_EQ(test::FileNamesIn(dir_ / "v1.2"), (std::vector<std::string>{"page.jp2"}));
}

TEST_F(CommandsTest, AOnePageDocumentLetsTheUserNameTheFileWithTheFormatPreset) {
    // A one-page, 300 x 200-point document. With a single page, the all-pages items ask for a file
    // name instead of a folder.
    OpenMade("one.pdf", test::PagesPdf({"/MediaBox [0 0 300 200]"}));
    const struct {
        QAction* item;
        int filterIndex;
        const char* defaultExt;
    } cases[] = {{form_->jp21, 6, "jp2"}, {form_->pdf2, 7, "pdf"}, {form_->bmp2, 1, "bmp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.defaultExt);
        // The user types a bare name; the preset format gives the extension.
        const fs::path file = dir_ / (std::string("single.") + c.defaultExt);
        dialogs_.FileAnswers.push_back(QString::fromStdString((dir_ / "single").string()));
        c.item->trigger();
        EXPECT_EQ(dialogs_.FileRequests.back().Name, QStringLiteral("SaveImageDialog1"));
        EXPECT_EQ(dialogs_.FileRequests.back().FilterIndex, c.filterIndex);
        EXPECT_EQ(dialogs_.FileRequests.back().DefaultExt, QString::fromLatin1(c.defaultExt));
        EXPECT_TRUE(fs::exists(file));
    }
    // No folder picker was shown for this one-page document.
    EXPECT_TRUE(dialogs_.FolderRequests.empty());
    EXPECT_TRUE(dialogs_.Errors.empty());

    // The preset stays for the next save of the shown page.
    dialogs_.FileAnswers.push_back(std::nullopt);
    form_->btn_saveClick();
    // The last preset, bmp, is still selected when the shown page is saved next.
    EXPECT_EQ(dialogs_.FileRequests.back().FilterIndex, 1);
    EXPECT_EQ(dialogs_.FileRequests.back().DefaultExt, QStringLiteral("bmp"));
}

// ---- saving every page -----------------------------------------------------

TEST_F(CommandsTest, AllPagesAreRenderedAnewIntoNumberedFiles) {
    Start();
    Open(kSample);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    // Given without a trailing "/". The message below shows that one is added between the folder
    // and the file names.
    dialogs_.FolderAnswers.push_back(Folder(out)); // no "/" at the end
    // With the viewer hooked, the status text is recorded as each page loads, even if the export
    // processes events less often.
    TStatusRecorder status(form_->Panel2, form_->ImageView1);
    form_->png1->trigger();
    ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();

    ASSERT_EQ(dialogs_.FolderRequests.size(), 1u);
    EXPECT_EQ(dialogs_.FolderRequests[0].Title, QStringLiteral("请选择输出目录"));
    EXPECT_EQ(test::FileNamesIn(out),
              (std::vector<std::string>{"sample_1.png", "sample_2.png", "sample_3.png"}));
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        // Each saved page must equal a separate render of the same page at 96 pixels per inch.
        const TPageBitmap expected = Render(kSample, page - 1);
        const QImage image = ReadImage(out / ("sample_" + std::to_string(page) + ".png"), "PNG");
        ASSERT_EQ(image.width(), expected.Width());
        ASSERT_EQ(image.height(), expected.Height());
        EXPECT_EQ(Compare([&](int y) { return expected.Row(y); }, 0, expected.Width(),
                          expected.Height(), image)
                      .Max,
                  0);
    }
    // Each page's progress text was on screen at some point.
    for (int page = 1; page <= 3; ++page)
        EXPECT_NE(std::find(status.Texts.begin(), status.Texts.end(),
                            QStringLiteral("共3页,正在处理第%1页,请等待......").arg(page)),
                  status.Texts.end())
            << page;
    EXPECT_EQ(form_->Panel2->text(), QStringLiteral("共3页,第3页"));
    // The message names the folder, then the first and last file.
    EXPECT_EQ(OnlyMessage(), QStringLiteral("保存完毕!\r") + Folder(out) +
                                 QStringLiteral("/sample_1.png至sample_3.png"));
    // The window shows the last page.
    EXPECT_EQ(form_->ThumbStrip1->SelectedIndex(), 2);
    // 667 is page 3's width, so the viewer ends on the last page exported.
    EXPECT_EQ(Shown().Width(), 667);

    // Cancelling the folder picker writes nothing and says nothing.
    dialogs_.Messages.clear();
    // An empty answer from the folder picker is a cancel.
    dialogs_.FolderAnswers.push_back(QString());
    form_->tif1->trigger();
    EXPECT_TRUE(dialogs_.Messages.empty());
    EXPECT_EQ(test::FileNamesIn(out).size(), 3u);
}

TEST_F(CommandsTest, AllPagesAreCroppedOrScaledAsTheTopBarSays) {
    Start();
    Open(kSample);
    // sample.pdf renders to 816 x 1056, 794 x 1123 and 667 x 400.
    const struct {
        const char* what;
        int mode;
        std::vector<QSize> sizes;
    } cases[] = {
        {"crop 500 x 500", 1, {{500, 500}, {500, 500}, {500, 400}}},
        {"scale 500 x 500", 2, {{500, 500}, {500, 500}, {500, 500}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form_->cb_cut->setCurrentIndex(c.mode);
        const fs::path out = dir_ / std::to_string(c.mode);
        fs::create_directories(out);
        // This time the folder ends with "/". The files still land inside it.
        dialogs_.FolderAnswers.push_back(Folder(out) + QLatin1Char('/'));
        form_->bmp2->trigger();
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
        for (int page = 1; page <= 3; ++page) {
            SCOPED_TRACE(page);
            const QImage image =
                ReadImage(out / ("sample_" + std::to_string(page) + ".bmp"), "BMP");
            EXPECT_EQ(image.size(), c.sizes[static_cast<std::size_t>(page - 1)]);
            if (c.mode == 1) { // the page's top-left corner, pixel for pixel
                // Cropped pixels must equal the render's top-left corner exactly, from column 0
                // and row 0.
                const TPageBitmap rendered = Render(kSample, page - 1);
                EXPECT_EQ(Compare([&](int y) { return rendered.Row(y); }, 0, image.width(),
                                  image.height(), image)
                              .Max,
                          0);
            }
        }
    }
}

TEST_F(CommandsTest, AFailedSaveEndsTheExportAtThatPage) {
    Start();
    Open(kSample);
    // A plain file called "file", so "file/sub" cannot be created (ENOTDIR).
    test::WriteFile(dir_ / "file", "not a folder");
    const fs::path full = dir_ / "full";
    fs::create_directories(full);
    std::error_code noFull;
    // Writes through this link go to /dev/full, which fails every write with ENOSPC. If the link
    // cannot be made, noFull is set and the cases that need it are skipped.
    fs::create_symlink("/dev/full", full / "sample_2.gif", noFull);
    const struct {
        const char* what;
        fs::path folder;
        QString error;
        int failedPage;
        std::vector<std::string> kept;
    } cases[] = {
        {"a folder that cannot be made",
         dir_ / "file" / "sub",
         QStringLiteral("Cannot create file \"%1/sample_1.gif\". %2")
             .arg(Folder(dir_ / "file" / "sub"), QString::fromUtf8(std::strerror(ENOTDIR))),
         1,
         {}},
        {"a full disk at page 2",
         full,
         QStringLiteral("Cannot write file \"%1/sample_2.gif\". %2")
             .arg(Folder(full), QString::fromUtf8(std::strerror(ENOSPC))),
         2,
         {"sample_1.gif", "sample_2.gif"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.failedPage == 2 && noFull)
            continue; // no /dev/full here
        dialogs_.Errors.clear();
        dialogs_.FolderAnswers.push_back(Folder(c.folder));
        form_->gif1->trigger();
        // The error ends with strerror's text for the error number, so it depends on the C
        // library's wording.
        EXPECT_EQ(OnlyError(), c.error);
        EXPECT_TRUE(dialogs_.Messages.empty());
        // The status bar still shows the page that failed.
        EXPECT_EQ(form_->Panel2->text(),
                  QStringLiteral("共3页,正在处理第%1页,请等待......").arg(c.failedPage));
        // Later pages may have been rendered while the failing one was written;
        // the strip and the viewer are back at the failing page.
        EXPECT_EQ(form_->ThumbStrip1->SelectedIndex(), c.failedPage - 1);
        // sample_2.gif is listed because the symlink is an entry in the folder. sample_1.gif must
        // be complete.
        if (!c.kept.empty()) {
            EXPECT_EQ(test::FileNamesIn(c.folder), c.kept);
            EXPECT_EQ(ReadImage(c.folder / "sample_1.gif", "GIF").size(), QSize(816, 1056));
        }
    }

    // The shown page too.
    dialogs_.Errors.clear();
    // The single-page save into /dev/full reports the same kind of write error.
    if (!noFull) {
        fs::create_symlink("/dev/full", full / "page.png");
        dialogs_.FileAnswers.push_back(Folder(full / "page.png"));
        form_->btn_saveClick();
        EXPECT_EQ(OnlyError(),
                  QStringLiteral("Cannot write file \"%1\". %2")
                      .arg(Folder(full / "page.png"), QString::fromUtf8(std::strerror(ENOSPC))));
        EXPECT_TRUE(dialogs_.Messages.empty());
    }
}

// A page that cannot be rendered ends the export there, but only after the
// pages before it, some still being written while it rendered, are complete.
TEST_F(CommandsTest, APageThatCannotBeRenderedEndsTheExportAfterThePagesBeforeIt) {
    // Page 4 is far too wide to render; the open stops there with three pages.
    std::vector<std::string> pages(7, "/MediaBox [0 0 612 792]");
    // 100000 points is about 133334 pixels at 96 per inch, too wide for the window to render.
    pages[3] = "/MediaBox [0 0 100000 200]";
    const fs::path pdf = dir_ / "wide.pdf";
    test::WriteFile(pdf, test::PagesPdf(pages));
    Start();
    dialogs_.FileAnswers.push_back(Folder(pdf));
    form_->N2Click();
    // The open stops before page 4, so the document has three pages.
    ASSERT_EQ(form_->ThumbStrip1->ItemCount(), 3);
    // Errors from the open are cleared, so OnlyError sees only the export's error.
    dialogs_.Errors.clear();

    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    dialogs_.FolderAnswers.push_back(Folder(out));
    form_->png1Click();
    // The error names page 4, so the export reached it. Pages 1 to 3, written before that, are all
    // complete.
    EXPECT_TRUE(OnlyError().startsWith(QStringLiteral("第4页太大,无法显示")));
    EXPECT_TRUE(dialogs_.Messages.empty());
    EXPECT_EQ(test::FileNamesIn(out),
              (std::vector<std::string>{"wide_1.png", "wide_2.png", "wide_3.png"}));
    for (int page = 1; page <= 3; ++page)
        EXPECT_EQ(ReadImage(out / ("wide_" + std::to_string(page) + ".png"), "PNG").size(),
                  QSize(816, 1056))
            << page;
}

TEST_F(CommandsTest, AFieldWithoutANumberStopsTheExportRatherThanSaveTheWrongPage) {
    Start();
    Open(kSample);
    // Crop mode reads the width field. An empty field has no number.
    form_->cb_cut->setCurrentIndex(1);
    form_->e_width->Edit()->setText(QString()); // the user is typing
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    dialogs_.FolderAnswers.push_back(Folder(out));
    form_->bmp2Click();
    EXPECT_EQ(OnlyError(), QStringLiteral("第1页未能处理: 旋转角度、宽度或高度不是有效的数字!"));
    // Nothing is written: page 1 already fails.
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_TRUE(dialogs_.Messages.empty());
}

// ---- text ------------------------------------------------------------------

TEST_F(CommandsTest, PageTextOfTheSelectedPageInGbkWithoutByteOrderMark) {
    Start();
    Open(kSample);
    const struct {
        int index;
        std::string present;
        std::string absent;
    } cases[] = {
        {2, "Pagora sample page 3", "page 1"},
        // 中文示例第一页 in GBK.
        {0, "\xD6\xD0\xCE\xC4\xCA\xBE\xC0\xFD\xB5\xDA\xD2\xBB\xD2\xB3", "page 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        dialogs_.Messages.clear();
        const fs::path file = dir_ / ("page" + std::to_string(c.index) + ".txt");
        // Only the selection is set, without the select handler. The text command works on the
        // selected index.
        form_->ThumbStrip1->SetSelectedIndex(c.index);
        dialogs_.FileAnswers.push_back(Folder(file));
        form_->N8->trigger();
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
        EXPECT_EQ(OnlyMessage(), QStringLiteral("保存完毕!\r") + Folder(file));
        const std::string text = test::FileText(file);
        EXPECT_NE(text.find(c.present), std::string::npos) << text;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
        // The whole file must equal the engine's text converted separately. That leaves no room
        // for a byte order mark or any other extra bytes.
        EXPECT_EQ(text, ExpectedGbk(EngineText(kSample, c.index)));
    }
    EXPECT_EQ(dialogs_.FileRequests.back().Name, QStringLiteral("SaveDialog1"));
}

TEST_F(CommandsTest, ChineseCorpusPagesReachTheFileInGbk) {
    PAGORA_REQUIRE_CORPUS();
    // The emoji page holds characters GBK cannot write: they become "?".
    for (const char* name : {"cjk-zh-article-1p.pdf", "cjk-zh-emoji-1p.pdf"}) {
        SCOPED_TRACE(name);
        // A new window for each document, closed and destroyed at the end of the round.
        Start();
        Open(kCorpusDir / name);
        const fs::path file = dir_ / (std::string(name) + ".txt");
        dialogs_.FileAnswers.push_back(Folder(file));
        form_->N8Click();
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
        const std::string text = test::FileText(file);
        ASSERT_GT(text.size(), 100u);
        // No UTF-8 byte order mark and no UTF-16LE byte order mark at the start.
        EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
        EXPECT_NE(text.substr(0, 2), "\xFF\xFE");
        // At least one byte has its high bit set, so non-ASCII characters reached the file.
        EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](char ch) { return ch & 0x80; }));
        EXPECT_EQ(text, ExpectedGbk(EngineText(kCorpusDir / name, 0)));
        form_->close();
        form_.reset();
    }
}

TEST_F(CommandsTest, APageWithoutTextWritesNoFile) {
    // A page that only draws an image, with no text.
    OpenMade("images.pdf", ImagePdf({{{72, 144, 200, 100}}}));
    const fs::path file = dir_ / "empty.txt";
    dialogs_.FileAnswers.push_back(Folder(file));
    form_->N8Click();
    EXPECT_EQ(OnlyMessage(), QStringLiteral("内容为空,无须保存!"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(dialogs_.Errors.empty());
}

TEST_F(CommandsTest, AllPagesTextIsWrittenByTheEngine) {
    Start();
    Open(kSample);
    const fs::path file = dir_ / "all.txt";
    dialogs_.FileAnswers.push_back(Folder(file));
    form_->N9->trigger();
    ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
    EXPECT_EQ(OnlyMessage(), QStringLiteral("保存完毕!\r") + Folder(file));
    const std::string text = test::FileText(file);
    const std::size_t p1 = text.find("Pagora sample page 1");
    const std::size_t p2 = text.find("Pagora sample page 2");
    const std::size_t p3 = text.find("Pagora sample page 3");
    ASSERT_NE(p3, std::string::npos) << text;
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);
    // Three pages, separated by two form feeds.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 2);
    EXPECT_NE(text.find("中文示例第一页"), std::string::npos); // UTF-8, the engine's own
}

TEST_F(CommandsTest, TextThatCannotBeWrittenIsReportedNotCompleted) {
    // A copy, so the test can delete the document's file later.
    const fs::path moved = dir_ / "moved.pdf";
    fs::copy_file(kSample, moved);
    Start();
    Open(moved);
    test::WriteFile(dir_ / "file", "not a folder");
    std::error_code noFull;
    fs::create_symlink("/dev/full", dir_ / "full.txt", noFull);

    const struct {
        const char* what;
        QAction* item;
        fs::path target;
        // Every part listed must appear in the error. The rest of the error's wording is not
        // checked.
        std::vector<QString> errorParts;
    } cases[] = {
        {"one page, a folder that cannot be made",
         form_->N8,
         dir_ / "file" / "sub" / "a.txt",
         {QStringLiteral("目录不能被建立!")}},
        {"one page, a name that is a folder",
         form_->N8,
         dir_,
         {QStringLiteral("Cannot create file \"%1\"").arg(Folder(dir_))}},
        {"one page, a full disk",
         form_->N8,
         dir_ / "full.txt",
         {QStringLiteral("Cannot write file \"%1\"").arg(Folder(dir_ / "full.txt"))}},
        {"all pages, a file that cannot be made",
         form_->N9,
         dir_ / "file" / "b.txt",
         {QStringLiteral("提取文本失败: cannot write the text file"),
          Folder(dir_ / "file" / "b.txt")}},
        {"all pages, a full disk",
         form_->N9,
         dir_ / "full.txt",
         {QStringLiteral("提取文本失败: cannot write the text file")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Skipped when the /dev/full link could not be made.
        if (noFull && c.target == dir_ / "full.txt")
            continue;
        dialogs_.Errors.clear();
        dialogs_.FileAnswers.push_back(Folder(c.target));
        c.item->trigger();
        const QString error = OnlyError();
        for (const QString& part : c.errorParts)
            EXPECT_TRUE(error.contains(part)) << error.toStdString();
        EXPECT_TRUE(dialogs_.Messages.empty());
    }

    // The document's file went away since it was opened.
    fs::remove(moved);
    dialogs_.Errors.clear();
    dialogs_.FileAnswers.push_back(Folder(dir_ / "c.txt"));
    form_->N9Click();
    const QString error = OnlyError();
    EXPECT_TRUE(error.contains(QStringLiteral("提取文本失败: file not found")))
        << error.toStdString();
    EXPECT_TRUE(error.contains(Folder(moved)));
    EXPECT_FALSE(fs::exists(dir_ / "c.txt"));
    EXPECT_TRUE(dialogs_.Messages.empty());
}

// ---- images on the pages ---------------------------------------------------

TEST_F(CommandsTest, TheImageFolderPickerStartsWhereTheLastOutputWent) {
    OpenMade("doc.pdf", ImagePdf({{{72, 144, 200, 100}}}));
    for (const char* name : {"first", "second"}) {
        fs::create_directories(dir_ / name);
        dialogs_.FolderAnswers.push_back(Folder(dir_ / name));
        // Each run picks a different folder. The picker's starting folder then shows which earlier
        // choice was remembered.
        form_->N10->trigger();
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
    }
    ASSERT_EQ(dialogs_.FolderRequests.size(), 2u);
    EXPECT_EQ(dialogs_.FolderRequests[0].Initial, QString()); // nothing chosen before
    // The remembered folder is offered with a trailing "/".
    EXPECT_EQ(dialogs_.FolderRequests[1].Initial, Folder(dir_ / "first") + QLatin1Char('/'));

    // Also after a restart.
    form_->close();
    form_ = std::make_unique<TForm1>();
    form_->show();
    ASSERT_TRUE(WaitUntil([&] { return !form_->Timer1->isActive(); }));
    Open(dir_ / "doc.pdf");
    dialogs_.FolderAnswers.push_back(Folder(dir_ / "first"));
    form_->N10->trigger();
    ASSERT_EQ(dialogs_.FolderRequests.size(), 3u);
    // The last choice before the restart, "second", is offered again.
    EXPECT_EQ(dialogs_.FolderRequests[2].Initial, Folder(dir_ / "second") + QLatin1Char('/'));
}

TEST_F(CommandsTest, AnImageIsCutFromTheRenderedPageAtItsBox) {
    const fs::path pdf = OpenMade("doc.pdf", ImagePdf({{{72, 144, 200, 100}}}));
    fs::create_directories(dir_ / "out");
    dialogs_.FolderAnswers.push_back(Folder(dir_ / "out"));
    form_->N10->trigger();
    ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
    ASSERT_EQ(dialogs_.FolderRequests.size(), 1u);
    EXPECT_EQ(dialogs_.FolderRequests[0].Title, QStringLiteral("请选择输出路径"));
    // Extracted images end their message with "\r\n" and the folder, where page saves use "\r" and
    // the file.
    EXPECT_EQ(OnlyMessage(),
              QStringLiteral("保存完毕!\r\n") + Folder(dir_ / "out") + QLatin1Char('/'));
    // The name is the document's stem, the page number and a running count of images.
    ASSERT_EQ(test::FileNamesIn(dir_ / "out"), std::vector<std::string>{"doc_1_1.bmp"});

    const fs::path file = dir_ / "out" / "doc_1_1.bmp";
    const std::string bytes = test::FileText(file);
    // 54 bytes is the BMP file header (14) plus the info header (40), which hold the two fields
    // checked next.
    ASSERT_GT(bytes.size(), 54u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[28]), 24); // bits per pixel
    EXPECT_EQ(static_cast<unsigned char>(bytes[30]), 0);  // no compression
    const QImage image = ReadImage(file, "BMP");
    // 200 x 100 points at 96/72 is 266.67 x 133.33 pixels, cut as 267 x 133.
    ASSERT_EQ(image.size(), QSize(267, 133));
    const TPageBitmap page = Render(pdf, 0);
    // The box starts at row 192 (144 points) and column 96 (72 points) of the rendered page.
    EXPECT_EQ(Compare([&](int y) { return page.Row(192 + y); }, 96, 267, 133, image).Max, 0);
    // The cut is the image: red at its top-left, not the white page.
    EXPECT_EQ(image.pixel(10, 10), qRgb(255, 0, 0));
}

// The stored-image commands: the one image object of the document, drawn
// three times over two pages, is saved once at its own 2 x 2 pixels (a PNG
// of its RGB samples), named after the page it is first drawn on; a page
// without images saves nothing.
TEST_F(CommandsTest, StoredImagesAreSavedOnceAtTheirOwnSize) {
    // Page 1 has no image, page 2 draws the image twice and page 3 once over the whole page. It is
    // still a single image object.
    OpenMade("doc.pdf",
             ImagePdf({{}, {{72, 72, 100, 50}, {300, 400, 144, 144}}, {{0, 0, 612, 792}}}));
    const struct {
        const char* name;
        QAction* item;
        int page; // shown page, from 1
        std::vector<std::string> files;
    } cases[] = {
        {"N27 first page", form_->N27, 1, {}},
        {"N27 second page", form_->N27, 2, {"doc_2_1.png"}},
        {"N28", form_->N28, 1, {"doc_2_1.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_ / (std::string("out") + c.name);
        fs::create_directories(out);
        // Selects the page the command looks at. Case N28 also works from page 1.
        form_->ThumbStrip1->SetSelectedIndex(c.page - 1);
        dialogs_.Messages.clear();
        dialogs_.FolderAnswers.push_back(Folder(out));
        c.item->trigger();
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
        // The image object is stored once, so both commands save exactly one file or none.
        EXPECT_EQ(test::FileNamesIn(out), c.files);
        if (c.files.empty()) {
            EXPECT_EQ(OnlyMessage(), QStringLiteral("没有图片,无需保存!"));
            continue;
        }
        EXPECT_EQ(OnlyMessage(), QStringLiteral("保存完毕!\r\n") + Folder(out) + QLatin1Char('/'));
        const QImage image = ReadImage(out / c.files[0], "PNG");
        ASSERT_EQ(image.size(), QSize(2, 2));
        EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
        EXPECT_EQ(image.pixel(1, 0), qRgb(0, 255, 0));
        EXPECT_EQ(image.pixel(0, 1), qRgb(0, 0, 255));
        EXPECT_EQ(image.pixel(1, 1), qRgb(255, 255, 0));
    }
}

// The mask choice of the stored-image commands: off, an image's soft mask
// is a file of its own; on, it is the image's alpha channel. The choice is
// kept for the next start.
TEST_F(CommandsTest, StoredImagesTakeTheirMaskAsAlphaWhenChosen) {
    // 12 bytes: 2 x 2 pixels with 3 samples each.
    const std::string rgb("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\x00", 12);
    // Object 5 is the image and points to object 6 as its soft mask: a 2 x 2 gray image, 1 byte
    // per pixel, 4 bytes in all.
    OpenMade("masked.pdf",
             test::BuildPdf({
                 "<< /Type /Catalog /Pages 2 0 R >>",
                 "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                 "/Resources << /XObject << /Im 5 0 R >> >> >>",
                 test::PdfStream("", "q 100 0 0 100 50 50 cm /Im Do Q"),
                 test::PdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace "
                                 "/DeviceRGB /BitsPerComponent 8 /SMask 6 0 R",
                                 rgb),
                 test::PdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace "
                                 "/DeviceGray /BitsPerComponent 8",
                                 std::string("\x00\x55\xAA\xFF", 4)),
             }));
    // The mask choice is off by default.
    EXPECT_FALSE(form_->N32->isChecked());
    const struct {
        bool withMasks;
        std::vector<std::string> files;
    } cases[] = {{false, {"masked_1_1.png", "masked_1_2.png"}}, {true, {"masked_1_1.png"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.withMasks);
        // The item is triggered only when its state differs, so each case starts from the state it
        // needs.
        if (form_->N32->isChecked() != c.withMasks)
            form_->N32->trigger();
        const fs::path out = dir_ / (c.withMasks ? "with" : "without");
        fs::create_directories(out);
        dialogs_.Messages.clear();
        dialogs_.FolderAnswers.push_back(Folder(out));
        form_->N27->trigger();
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
        EXPECT_EQ(test::FileNamesIn(out), c.files);
        const QImage image = ReadImage(out / "masked_1_1.png", "PNG");
        EXPECT_EQ(image.hasAlphaChannel(), c.withMasks);
        // With masks on, the alpha of pixel (1, 0) is the mask's second sample in row order. With
        // masks off, the image is opaque.
        EXPECT_EQ(qAlpha(image.pixel(1, 0)), c.withMasks ? 0x55 : 0xFF);
    }

    form_->close();
    form_ = std::make_unique<TForm1>();
    form_->show();
    ASSERT_TRUE(WaitUntil([&] { return !form_->Timer1->isActive(); }));
    // The choice made in the last case is kept by the next window.
    EXPECT_TRUE(form_->N32->isChecked());
}

TEST_F(CommandsTest, TheCounterRunsOnOverThePagesOfTheDocument) {
    OpenMade("doc.pdf",
             ImagePdf({{}, {{72, 72, 100, 50}, {300, 400, 144, 144}}, {{0, 0, 612, 792}}}));
    fs::create_directories(dir_ / "all");
    fs::create_directories(dir_ / "one");
    // No viewer is hooked: this command does not load pages into the viewer.
    TStatusRecorder status(form_->Panel2);
    dialogs_.FolderAnswers.push_back(Folder(dir_ / "all"));
    form_->N11->trigger();
    ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
    EXPECT_EQ(test::FileNamesIn(dir_ / "all"),
              (std::vector<std::string>{"doc_2_1.bmp", "doc_2_2.bmp", "doc_3_3.bmp"}));
    const struct {
        const char* name;
        QSize size;
    } files[] = {
        {"doc_2_1.bmp", {133, 67}}, {"doc_2_2.bmp", {192, 192}}, {"doc_3_3.bmp", {816, 1056}}};
    for (const auto& f : files)
        EXPECT_EQ(ReadImage(dir_ / "all" / f.name, "BMP").size(), f.size) << f.name;
    for (int page = 1; page <= 3; ++page)
        EXPECT_NE(std::find(status.Texts.begin(), status.Texts.end(),
                            QStringLiteral("正在提取,请稍等......%1/3").arg(page)),
                  status.Texts.end())
            << page;
    // The status bar is cleared when the extraction ends.
    EXPECT_TRUE(form_->Panel2->text().isEmpty());
    EXPECT_EQ(OnlyMessage(),
              QStringLiteral("保存完毕!\r\n") + Folder(dir_ / "all") + QLatin1Char('/'));

    // The current page alone counts from 1.
    dialogs_.Messages.clear();
    form_->ThumbStrip1->SetSelectedIndex(2);
    dialogs_.FolderAnswers.push_back(Folder(dir_ / "one"));
    // The current-page command restarts the count at 1, so page 3's image is doc_3_1.bmp.
    form_->N10Click();
    EXPECT_EQ(test::FileNamesIn(dir_ / "one"), std::vector<std::string>{"doc_3_1.bmp"});
    EXPECT_EQ(OnlyMessage(),
              QStringLiteral("保存完毕!\r\n") + Folder(dir_ / "one") + QLatin1Char('/'));
}

// sample.pdf draws an image XObject on page 1, an inline image on page 2 and
// an image inside a form XObject on page 3, which is turned a quarter.
TEST_F(CommandsTest, InlineFormAndTurnedPageImagesAreCutAtTheirBoxes) {
    Start();
    // These cuts are compared pixel for pixel with the test's own render of each page.
    Open(kSample);
    fs::create_directories(dir_ / "out");
    dialogs_.FolderAnswers.push_back(Folder(dir_ / "out"));
    form_->N11Click();
    ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
    // Boxes in points as displayed, to pixels at 96 per inch, y from the top
    // (page 2 is A4: 1122.52 pixels high, so its box starts at row 242.52).
    const struct {
        const char* name;
        int page;
        QRect box;
    } cuts[] = {
        {"sample_1_1.bmp", 0, QRect(133, 293, 192, 96)},
        {"sample_2_2.bmp", 1, QRect(267, 243, 160, 80)},
        {"sample_3_3.bmp", 2, QRect(160, 80, 53, 107)},
    };
    EXPECT_EQ(test::FileNamesIn(dir_ / "out"),
              (std::vector<std::string>{"sample_1_1.bmp", "sample_2_2.bmp", "sample_3_3.bmp"}));
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        const QImage image = ReadImage(dir_ / "out" / c.name, "BMP");
        ASSERT_EQ(image.size(), c.box.size());
        const TPageBitmap page = Render(kSample, c.page);
        EXPECT_EQ(Compare([&](int y) { return page.Row(c.box.top() + y); }, c.box.left(),
                          c.box.width(), c.box.height(), image)
                      .Max,
                  0);
    }
}

TEST_F(CommandsTest, WithoutImagesNothingIsSavedAfterEveryPage) {
    // Page 2 draws an image thinner than half a pixel: nothing to cut.
    OpenMade("doc.pdf", ImagePdf({{}, {{72, 72, 100, 0.3}}}));
    fs::create_directories(dir_ / "out");
    const struct {
        const char* what;
        std::function<void()> run;
    } commands[] = {{"N10", [&] { form_->N10Click(); }}, {"N11", [&] { form_->N11Click(); }}};
    // Page 2 is selected, so the current-page command looks at the page with the thin image.
    form_->ThumbStrip1->SetSelectedIndex(1);
    for (const auto& c : commands) {
        SCOPED_TRACE(c.what);
        dialogs_.Messages.clear();
        TStatusRecorder status(form_->Panel2);
        dialogs_.FolderAnswers.push_back(Folder(dir_ / "out"));
        c.run();
        EXPECT_TRUE(dialogs_.Errors.empty());
        EXPECT_EQ(OnlyMessage(), QStringLiteral("没有图片,无需保存!"));
        EXPECT_TRUE(fs::is_empty(dir_ / "out"));
        // The all-pages command still counts through every page before saying there is nothing to
        // save.
        if (std::string(c.what) == "N11") {
            EXPECT_NE(std::find(status.Texts.begin(), status.Texts.end(),
                                QStringLiteral("正在提取,请稍等......2/2")),
                      status.Texts.end());
        }
    }
    // A cancelled picker: no message.
    dialogs_.Messages.clear();
    dialogs_.FolderAnswers.push_back(QString());
    form_->N11Click();
    EXPECT_TRUE(dialogs_.Messages.empty());
}

TEST_F(CommandsTest, EveryImageObjectOfACorpusDocumentGivesOneFile) {
    PAGORA_REQUIRE_CORPUS();
    for (const char* name :
         {"image-in-form-xobject-1p.pdf", "image-jpx-1p.pdf", "image-ccitt-scan-1p.pdf",
          "image-flate-cmyk-1p.pdf", "image-jbig2-scan-rotate270-1p.pdf", "image-skewed-1p.pdf",
          "page-tiny-4pt-6p.pdf", "latin-paper-14p.pdf", "image-rotated-4dirs-4p.pdf"}) {
        SCOPED_TRACE(name);
        Start();
        Open(kCorpusDir / name);
        // The engine's image objects, counted through a document of the test's own.
        const FPDF_DOCUMENT document = FPDF_LoadDocument((kCorpusDir / name).c_str(), "");
        std::vector<std::string> expected;
        int counter = 0;
        const std::string stem = fs::path(name).stem().string();
        for (int index = 0; index < FPDF_GetPageCount(document); ++index) {
            const FPDF_PAGE page = FPDF_LoadPage(document, index);
            for (int j = 0; j < FPDFPage_CountObject(page); ++j)
                if (FPDFPageObj_GetType(FPDFPage_GetObject(page, j)) == FPDF_PAGEOBJ_IMAGE)
                    expected.push_back(stem + "_" + std::to_string(index + 1) + "_" +
                                       std::to_string(++counter) + ".bmp");
            FPDF_ClosePage(page);
        }
        FPDF_CloseDocument(document);
        ASSERT_FALSE(expected.empty());
        // Sorted to match FileNamesIn, which returns sorted names.
        std::sort(expected.begin(), expected.end());

        const fs::path out = dir_ / stem;
        fs::create_directories(out);
        dialogs_.FolderAnswers.push_back(Folder(out));
        form_->N11Click();
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
        EXPECT_EQ(test::FileNamesIn(out), expected);
        for (const std::string& file : expected)
            EXPECT_FALSE(ReadImage(out / file, "BMP").isNull()) << file;
        form_->close();
        form_.reset();
    }
}

TEST_F(CommandsTest, AnImageThatCannotBeSavedEndsTheExtraction) {
    // Three pages with one image each, so the second image is on page 2 and is named doc_2_2.bmp.
    OpenMade("doc.pdf", ImagePdf({{{72, 72, 100, 50}}, {{72, 72, 100, 50}}, {{72, 72, 100, 50}}}));
    test::WriteFile(dir_ / "file", "not a folder");
    const fs::path full = dir_ / "full";
    fs::create_directories(full);
    std::error_code noFull;
    // This link makes the second image's write fail with ENOSPC after doc_1_1.bmp has been
    // written.
    fs::create_symlink("/dev/full", full / "doc_2_2.bmp", noFull);
    const struct {
        const char* what;
        fs::path folder;
        QString error;
        std::vector<std::string> kept;
    } cases[] = {
        {"a folder that cannot be made",
         dir_ / "file" / "sub",
         QStringLiteral("Cannot create file \"%1/doc_1_1.bmp\". %2")
             .arg(Folder(dir_ / "file" / "sub"), QString::fromUtf8(std::strerror(ENOTDIR))),
         {}},
        {"a full disk at page 2",
         full,
         QStringLiteral("Cannot write file \"%1/doc_2_2.bmp\". %2")
             .arg(Folder(full), QString::fromUtf8(std::strerror(ENOSPC))),
         {"doc_1_1.bmp", "doc_2_2.bmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kept.size() == 2 && noFull)
            continue;
        dialogs_.Errors.clear();
        // Set in advance, so the empty text checked below shows that the failed extraction cleared
        // it.
        form_->Panel2->setText(QStringLiteral("before"));
        dialogs_.FolderAnswers.push_back(Folder(c.folder));
        form_->N11Click();
        EXPECT_EQ(OnlyError(), c.error);
        EXPECT_TRUE(dialogs_.Messages.empty());
        EXPECT_TRUE(form_->Panel2->text().isEmpty());
        if (!c.kept.empty()) {
            EXPECT_EQ(test::FileNamesIn(c.folder), c.kept);
            // The first image, 100 x 50 points, was written completely before the failure.
            EXPECT_EQ(ReadImage(c.folder / "doc_1_1.bmp", "BMP").size(), QSize(133, 67));
        }
    }
    // The current page: the same error, no message.
    dialogs_.Errors.clear();
    // The current-page command given the folder that cannot be created.
    dialogs_.FolderAnswers.push_back(Folder(dir_ / "file" / "sub"));
    form_->N10Click();
    EXPECT_TRUE(OnlyError().startsWith(QStringLiteral("Cannot create file")));
    EXPECT_TRUE(dialogs_.Messages.empty());
}

// A folder no one may write into, root included (the kernel's /proc): every
// command that writes says why it could not and claims no success.
TEST_F(CommandsTest, AFolderThatCannotBeWrittenIntoIsReportedByEveryCommand) {
    Start();
    Open(kSample);
    // Even root cannot create files in /proc, so every command fails no matter who runs the tests.
    const QString proc = QStringLiteral("/proc");
    const struct {
        const char* what;
        std::function<void(TForm1&)> run;
        bool asksForAFolder;
        QString target; // the folder or file given to the dialog
        QString error;  // the start of the error shown
    } cases[] = {
        {"the shown page", [](TForm1& f) { f.btn_saveClick(); }, false, proc + "/page.png",
         QStringLiteral("Cannot create file \"/proc/page.png\"")},
        {"all pages", [](TForm1& f) { f.png1Click(); }, true, proc,
         QStringLiteral("Cannot create file \"/proc/sample_1.png\"")},
        {"the page's text", [](TForm1& f) { f.N8Click(); }, false, proc + "/page.txt",
         QStringLiteral("Cannot create file \"/proc/page.txt\"")},
        {"all text", [](TForm1& f) { f.N9Click(); }, false, proc + "/all.txt",
         QStringLiteral("提取文本失败: cannot write the text file: ")},
        {"the page's images", [](TForm1& f) { f.N10Click(); }, true, proc,
         QStringLiteral("Cannot create file \"/proc/sample_1_1.bmp\"")},
        {"every page's images", [](TForm1& f) { f.N11Click(); }, true, proc,
         QStringLiteral("Cannot create file \"/proc/sample_1_1.bmp\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs_.Errors.clear();
        dialogs_.Messages.clear();
        // Commands that ask for a folder get the folder itself; the rest get a file inside it.
        if (c.asksForAFolder)
            dialogs_.FolderAnswers.push_back(c.target);
        else
            dialogs_.FileAnswers.push_back(c.target);
        c.run(*form_);
        EXPECT_TRUE(OnlyError().startsWith(c.error)) << OnlyError().toStdString();
        EXPECT_TRUE(dialogs_.Messages.empty());
        EXPECT_TRUE(form_->isVisible());
    }
    // After all these failures the document is still loaded, with its three pages.
    EXPECT_EQ(form_->ThumbStrip1->ItemCount(), 3); // the document is still usable
}

// ---- commands and the window's state ----------------------------------------

TEST_F(CommandsTest, CommandsDoNothingWithoutADocument) {
    Start();
    const TCommand commands[] = {
        {"btn_save", [](TForm1& f) { f.btn_saveClick(); }},
        {"bmp2", [](TForm1& f) { f.bmp2Click(); }},
        {"jpg1", [](TForm1& f) { f.jpg1Click(); }},
        {"png1", [](TForm1& f) { f.png1Click(); }},
        {"tif1", [](TForm1& f) { f.tif1Click(); }},
        {"gif1", [](TForm1& f) { f.gif1Click(); }},
        {"jp21", [](TForm1& f) { f.jp21Click(); }},
        {"pdf2", [](TForm1& f) { f.pdf2Click(); }},
        {"N8", [](TForm1& f) { f.N8Click(); }},
        {"N9", [](TForm1& f) { f.N9Click(); }},
        {"N10", [](TForm1& f) { f.N10Click(); }},
        {"N11", [](TForm1& f) { f.N11Click(); }},
    };
    for (const TCommand& c : commands) {
        SCOPED_TRACE(c.Name);
        c.Run(*form_);
    }
    // Without a document, no command showed any dialog, message or error.
    EXPECT_EQ(dialogs_.FileDialogsShown, 0);
    EXPECT_TRUE(dialogs_.FolderRequests.empty());
    EXPECT_TRUE(dialogs_.Messages.empty());
    EXPECT_TRUE(dialogs_.Errors.empty());
}

TEST_F(CommandsTest, ClosingDuringAnAllPagesCommandStopsItThenCloses) {
    const TCommand commands[] = {
        {"bmp2", [](TForm1& f) { f.bmp2Click(); }},
        {"N11", [](TForm1& f) { f.N11Click(); }},
    };
    for (const TCommand& c : commands) {
        SCOPED_TRACE(c.Name);
        Start();
        Open(kSample);
        dialogs_.Messages.clear();
        const fs::path out = dir_ / c.Name;
        fs::create_directories(out);
        dialogs_.FolderAnswers.push_back(Folder(out));
        // A zero-delay single shot runs the first time the command processes events, so the window
        // is closed during the export.
        QTimer::singleShot(0, form_.get(), [&] { form_->close(); });
        c.Run(*form_);
        EXPECT_TRUE(dialogs_.Errors.empty());
        EXPECT_TRUE(dialogs_.Messages.empty());
        EXPECT_FALSE(form_->isVisible());
        // Closing the window also closed the document.
        EXPECT_EQ(form_->PdfState().PdfDocument, 0u);
        // Fewer than three files: the export stopped before all pages were done.
        EXPECT_LT(test::FileNamesIn(out).size(), 3u);
        // Destroyed before the next round's Start makes a new window.
        form_.reset();
    }
}

} // namespace
// ---- documents that lie, and outputs that are the document ------------------

// The open makes a thumbnail for each page that really exists, however many
// the file claims, and stops at a page that cannot be read.
TEST_F(CommandsTest, HostileDocumentsOpenWithThePagesThatExist) {
    Start();
    const struct {
        const char* Name; // as in HostilePdfs()
        int Thumbnails;
        const char* Problem; // in the message or error box; "" for none
    } expected[] = {
        {"claims 2147483647 pages over 3", 3, ""},
        {"claims 100000 pages over 3", 3, ""},
        {"claims 1 page over 3", 3, ""},
        {"claims a negative count over 3", 3, ""},
        {"a kid loops back to the root beside a page", 1, ""},
        {"a subtree loops back to the root", 2, ""},
        {"the tree is only a loop", 0, "打开pdf文件失败!"},
        {"reused nodes claim 2^30 pages", 16, "第17页无法载入!"},
        {"a missing page between two", 3, ""},
        {"an empty media box", 1, ""},
        {"a negative media box", 1, ""},
        {"a user unit of 0.00001", 0, "第1页太小,无法显示"},
        {"a user unit of 75000", 0, "第1页太大,无法显示"},
    };
    const std::vector<test::THostilePdf> files = test::HostilePdfs();
    // There must be one expectation per generated file, compared in the same order.
    ASSERT_EQ(files.size(), std::size(expected));
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(expected[i].Name);
        // Matching the names catches a reordered list, which would otherwise compare each file
        // against another file's counts.
        ASSERT_EQ(std::string(files[i].Name), expected[i].Name);
        const fs::path path = dir_ / ("hostile" + std::to_string(i) + ".pdf");
        test::WriteFile(path, files[i].Bytes);
        dialogs_.Errors.clear();
        dialogs_.Messages.clear();
        dialogs_.FileAnswers.push_back(Folder(path));
        QElapsedTimer clock;
        clock.start();
        form_->N2Click();
        // The timing only catches a hang. It is not a speed requirement.
        EXPECT_LT(clock.elapsed(), 10000) << "a guard against hangs only";
        EXPECT_EQ(form_->ThumbStrip1->ItemCount(), expected[i].Thumbnails);
        QString shown;
        for (const auto& m : dialogs_.Messages)
            shown += m.Text;
        for (const QString& e : dialogs_.Errors)
            shown += e;
        // An empty Problem means neither a message nor an error may appear.
        if (*expected[i].Problem == '\0') {
            EXPECT_TRUE(shown.isEmpty()) << shown.toStdString();
        } else {
            EXPECT_TRUE(shown.contains(QString::fromUtf8(expected[i].Problem)))
                << shown.toStdString();
        }
    }
}

// No command writes over the open document, under its own name or another
// that leads to it; the document stays as it was and stays usable.
TEST_F(CommandsTest, TheOpenDocumentIsNeverAnOutput) {
    const fs::path doc = dir_ / "doc.pdf";
    fs::copy_file(kSample, doc);
    // A second name for the same file, with a path different from doc's.
    fs::create_hard_link(doc, dir_ / "same.pdf");
    // The document's bytes before any command, compared after each case.
    const std::string original = test::FileText(doc);
    Start();
    Open(doc);
    const struct {
        const char* What;
        std::function<void()> Run;
        fs::path Target;
    } cases[] = {
        {"the shown page as PDF", [&] { form_->btn_save->click(); }, doc},
        {"the shown page through a second name", [&] { form_->btn_save->click(); },
         dir_ / "same.pdf"},
        {"the page text", [&] { form_->N8->trigger(); }, doc},
        {"all pages' text", [&] { form_->N9->trigger(); }, doc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        dialogs_.Errors.clear();
        dialogs_.Messages.clear();
        dialogs_.FileAnswers.push_back(Folder(c.Target));
        c.Run();
        // Every case is refused with the same reason, and no success message is shown.
        EXPECT_TRUE(OnlyError().contains(QStringLiteral("The file is the document being read")));
        EXPECT_TRUE(dialogs_.Messages.empty());
        EXPECT_EQ(test::FileText(doc), original);
    }
    // Still open and whole: the next page shows.
    form_->ThumbStrip1->SetSelectedIndex(1);
    form_->ThumbStrip1ImageSelect(1);
    EXPECT_FALSE(Shown().IsEmpty());
}

TEST_F(CommandsTest, AllPagesTextOfADocumentWithoutTextWritesNothing) {
    // Two pages that only draw images, so the all-text command finds no text on any page.
    OpenMade("images.pdf", ImagePdf({{{72, 144, 200, 100}}, {{10, 10, 50, 50}}}));
    const fs::path file = dir_ / "none.txt";
    dialogs_.FileAnswers.push_back(Folder(file));
    form_->N9->trigger();
    EXPECT_EQ(OnlyMessage(), QStringLiteral("内容为空,无须保存!"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(dialogs_.Errors.empty());
}

} // namespace pagora

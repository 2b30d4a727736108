// The export settings dialog and what its settings do to the all-pages export
// and the save of the shown page: defaults change no byte, each setting
// reaches the files (read back with Qt and libtiff), the settings come back
// after a restart, and contradictions are refused before anything is
// written.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TestFiles.h"
#include "TestPaths.h"
#include "app/ExportSettings.h"
#include "app/ImageView.h"
#include "app/IniFile.h"
#include "app/main.h"
#include "imaging/LibTiffSupport.h"
#include "pdfengine/fpdf.h"
#include "util/ExportNames.h"
#include "util/PageRender.h"

namespace pagora {
namespace {

namespace fs = std::filesystem;
using test::kSamplesDir;
using test::WaitUntil;

const fs::path kSample = kSamplesDir / "sample.pdf"; // three pages

// The width in pixels of page `index` of `pdf` rendered at `dpi`, through a
// document of its own.
int RenderedWidth(const fs::path& pdf, int index, int dpi) {
    TPdfState state;
    state.PdfDocument = FPDF_LoadDocument(pdf.c_str(), "");
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; a failed load is recorded and the render still runs.
    EXPECT_NE(state.PdfDocument, 0u);
    state.PdfPageCount = FPDF_GetPageCount(state.PdfDocument);
    TPageBitmap bitmap;
    RenderPage(state, bitmap, index, dpi);
    // RenderPage leaves the rendered page open in state.PdfPage, so it is closed first and its
    // document after it.
    FPDF_ClosePage(state.PdfPage);
    FPDF_CloseDocument(state.PdfDocument);
    return bitmap.Width();
}

// `directory` picks the image inside a TIFF of many pages; 0 is the first.
test::TDecodedTiff ReadTiff(const fs::path& path, int directory = 0) {
    return test::DecodeTiff(test::FileBytes(path), directory);
}

// Sets the dialog's controls.
using TSetup = std::function<void(TExportDialog&)>;

// Each test gets a scratch folder named after itself and starts with no settings file, so choices
// saved by one test never reach another.
class ExportSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Without this, Start would read the settings left by an earlier test; fs::remove returns
        // false when the file is absent.
        fs::remove(IniPath());
    }

    // Closes any window a test left open, so the next test starts without one.
    void TearDown() override { Close(); }

    static fs::path IniPath() { return (ConfigFolder() + kSettingsFile).toStdString(); }

    // Starts the window with the settings file as it is.
    void Start() {
        form_ = std::make_unique<TForm1>();
        form_->show();
        // Waits until the window's Timer1 has stopped before the test drives it; a fatal failure
        // here ends only Start, not the calling test.
        ASSERT_TRUE(WaitUntil([&] { return !form_->Timer1->isActive(); }));
        test::Settle();
    }

    void Close() {
        // Close may run when no window exists, as TearDown does after a test that closed its own;
        // the reset destroys the window so the next Start builds a fresh one from the settings
        // file.
        if (form_ != nullptr)
            form_->close();
        form_.reset();
    }

    void Open(const fs::path& path) {
        // The scripted file dialog answers from this queue, so the path must be pushed before
        // N2Click asks for it.
        dialogs_.FileAnswers.push_back(QString::fromStdString(path.string()));
        form_->N2Click();
        // The streamed text reads Errors[0] only when the assertion fails, that is when Errors
        // holds at least one entry.
        ASSERT_TRUE(dialogs_.Errors.empty()) << dialogs_.Errors[0].toStdString();
    }

    // Opens the export settings dialog from the File menu, sets its controls
    // and presses OK; returns the dialog's result.
    int Choose(const TSetup& setup) {
        // Stays -1 when no modal dialog ever reaches the hook, so a caller comparing with Accepted
        // fails.
        int result = -1;
        // The hook stands in for the modal run of the dialog: it sets the controls, presses OK and
        // hands back whatever result the dialog then holds, which is not Accepted when OK is
        // refused.
        dialogs_.OnModal = [&](QDialog& dialog) {
            auto* exportDialog = dynamic_cast<TExportDialog*>(&dialog);
            EXPECT_NE(exportDialog, nullptr);
            // Returning 0 lets the window carry on as after a cancel when some other dialog
            // appeared.
            if (exportDialog == nullptr)
                return 0;
            setup(*exportDialog);
            exportDialog->btn_ok->click();
            return result = exportDialog->result();
        };
        form_->N25->trigger();
        // The hook captures `setup` and `result` by reference; clearing it keeps later dialogs
        // from calling into this finished frame.
        dialogs_.OnModal = nullptr;
        return result;
    }

    // Runs an all-pages export command into a new folder `name`.
    fs::path Export(QAction* command, const std::string& name) {
        // A folder of its own per export, so a comparison sees only that run's files.
        const fs::path out = dir_ / name;
        fs::create_directories(out);
        // The folder answer is queued before the command asks for it.
        dialogs_.FolderAnswers.push_back(QString::fromStdString(out.string()));
        command->trigger();
        EXPECT_TRUE(dialogs_.Errors.empty())
            << (dialogs_.Errors.empty() ? "" : dialogs_.Errors[0].toStdString());
        // The folder is returned even after an error; ExpectSameFiles then fails on its empty name
        // list.
        return out;
    }

    test::TScriptedDialogs dialogs_;
    // Declared after dialogs_, so it is built after the object it refers to and destroyed before
    // it; form_ comes later still, so the window is destroyed while the scripted dialogs are in
    // place.
    test::TDialogScope dialogScope_{dialogs_};
    std::unique_ptr<TForm1> form_;
    fs::path dir_;
};

// The text of a settings file without the section `name` (its heading and
// its keys).
std::string WithoutSection(const std::string& ini, const std::string& name) {
    // The heading includes its newline, so it matches a whole heading line. For
    // "[A]\nx=1\n[Folders]\nd=p\n[B]\ny=2\n" and "Folders" the result is "[A]\nx=1\n[B]\ny=2\n".
    const std::string heading = "[" + name + "]\n";
    const std::size_t start = ini.find(heading);
    if (start == std::string::npos)
        return ini;
    // The section ends where the next line opens with '['; the +1 keeps that heading's own line.
    // Past the last section the cut runs to the end of the text.
    std::size_t end = ini.find("\n[", start + heading.size());
    end = end == std::string::npos ? ini.size() : end + 1;
    return ini.substr(0, start) + ini.substr(end);
}

// The bytes of `path`; in a PDF file the creation date's digits
// (D:YYYYMMDDHHmmSS, the second it was written) become zeros.
std::vector<std::uint8_t> BytesBesideTheDate(const fs::path& path) {
    std::vector<std::uint8_t> bytes = test::FileBytes(path);
    // Files other than PDF are compared as they are.
    if (path.extension() != ".pdf")
        return bytes;
    const std::string_view key = "/CreationDate (D:";
    const auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
    // The key must be followed by at least 14 bytes; the fill below repeats the check, so a short
    // file records a failure without writing past its end.
    EXPECT_TRUE(at != bytes.end() &&
                bytes.end() - at >= static_cast<std::ptrdiff_t>(key.size()) + 14)
        << path;
    if (at != bytes.end() && bytes.end() - at >= static_cast<std::ptrdiff_t>(key.size()) + 14)
        std::fill_n(at + static_cast<std::ptrdiff_t>(key.size()), 14, '0');
    return bytes;
}

// Every file of folder `a` has the same bytes as its namesake in `b` (a PDF
// file's creation date aside), and the two hold the same names.
void ExpectSameFiles(const fs::path& a, const fs::path& b) {
    const std::vector<std::string> names = test::FileNamesIn(a);
    // A folder with nothing in it would compare equal to another empty one, so an export that
    // wrote no file fails here.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(test::FileNamesIn(b), names);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The file name from SCOPED_TRACE tells which file differs; the bytes themselves are not
        // printed.
        EXPECT_TRUE(BytesBesideTheDate(a / name) == BytesBesideTheDate(b / name));
    }
}

TEST_F(ExportSettingsTest, UntouchedOrConfirmedDefaultsChangeNoByteOfFilesOrSettings) {
    // A run that never opens the dialog: its exports and its settings file.
    Start();
    // The first run never opens the dialog; its PNG and TIFF exports and settings file are the
    // reference.
    Open(kSample);
    const fs::path before[] = {Export(form_->png1, "before-png"),
                               Export(form_->tif1, "before-tif")};
    Close();
    // The file is read after Close, once the window is gone.
    const std::string iniBefore = test::FileText(IniPath());
    ASSERT_FALSE(iniBefore.empty());

    // The same run with the dialog confirmed as it came.
    fs::remove(IniPath());
    Start();
    Open(kSample);
    ASSERT_EQ(Choose([](TExportDialog&) {}), QDialog::Accepted);
    // Confirming the dialog unchanged leaves the settings at their defaults.
    EXPECT_TRUE(form_->ExportSettings().IsDefault());
    ExpectSameFiles(before[0], Export(form_->png1, "confirmed-png"));
    ExpectSameFiles(before[1], Export(form_->tif1, "confirmed-tif"));

    // Settings chosen and then set back to their defaults.
    ASSERT_EQ(Choose([](TExportDialog& d) {
                  // 150 dpi and grey are set only so the next Choose has something to undo.
                  d.e_dpi->setValue(150);
                  d.cb_color->setCurrentIndex(1);
              }),
              QDialog::Accepted);
    ASSERT_FALSE(form_->ExportSettings().IsDefault());
    ASSERT_EQ(Choose([](TExportDialog& d) {
                  // 96 dpi and colour index 0 are the defaults, as the IsDefault check after this
                  // choice shows.
                  d.e_dpi->setValue(96);
                  d.cb_color->setCurrentIndex(0);
              }),
              QDialog::Accepted);
    EXPECT_TRUE(form_->ExportSettings().IsDefault());
    ExpectSameFiles(before[0], Export(form_->png1, "reset-png"));
    Close();

    // Confirming the defaults writes nothing into the settings file.
    fs::remove(IniPath());
    Start();
    Open(kSample);
    ASSERT_EQ(Choose([](TExportDialog&) {}), QDialog::Accepted);
    Close();
    // (The first run's exports also noted their folder, in a section of its
    // own; this run exported nothing.)
    EXPECT_EQ(test::FileText(IniPath()), WithoutSection(iniBefore, "Folders"));
}

// Runs pagora-cli with `args`; its exit status, or -1 when it did not end
// normally within two minutes.
int RunCli(const QStringList& args) {
    QProcess cli;
    // Standard error goes to the test's own output, so the tool's complaints show in the log;
    // standard output is captured and never read.
    cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    cli.start(QStringLiteral(PAGORA_CLI_PATH), args);
    // 120000 ms is the two minutes; a crash counts as not ending normally and gives -1 as well.
    if (!cli.waitForFinished(120000) || cli.exitStatus() != QProcess::NormalExit)
        return -1;
    return cli.exitCode();
}

// The window's all-pages commands and pagora-cli's export run the same job:
// with the defaults, and with settings chosen in both, every format gives the
// same files, byte for byte.
TEST_F(ExportSettingsTest, TheWindowAndTheCommandLineWriteTheSameFiles) {
    Start();
    Open(kSample);
    const QString pdf = QString::fromStdString(kSample.string());
    // Each format's name as pagora-cli takes it, beside the window command that exports it.
    const std::pair<const char*, QAction*> commands[] = {
        {"bmp", form_->bmp2}, {"jpg", form_->jpg1}, {"png", form_->png1}, {"tif", form_->tif1},
        {"gif", form_->gif1}, {"jp2", form_->jp21}, {"pdf", form_->pdf2}};
    // One entry per format in ExportFormats(), so a format added there without a row here fails
    // the test.
    ASSERT_EQ(std::size(commands), ExportFormats().size());
    for (const auto& [format, command] : commands) {
        SCOPED_TRACE(format);
        const fs::path window = Export(command, std::string("window-") + format);
        const fs::path cli = dir_ / (std::string("cli-") + format);
        ASSERT_EQ(RunCli({QStringLiteral("export"), pdf, QStringLiteral("--format"),
                          QString::fromLatin1(format), QStringLiteral("--out"),
                          QString::fromStdString(cli.string())}),
                  0);
        // Window and tool must give the same file names and bytes, PDF creation dates aside.
        ExpectSameFiles(window, cli);
    }

    // Chosen settings: resolution, pages, a name pattern and format settings;
    // then one file of many pages.
    const struct {
        const char* Name;
        TSetup Setup;
        QAction* Command;
        QStringList Options;
    } cases[] = {
        {"150 dpi grey png of pages 3 and 1, padded names",
         [](TExportDialog& d) {
             d.e_dpi->setValue(150);
             d.e_pages->setText(QStringLiteral("3,1"));
             d.cb_color->setCurrentIndex(1);
             d.e_name->setText(QStringLiteral("{name}-{page:03}"));
         },
         form_->png1,
         {QStringLiteral("--format"), QStringLiteral("png"), QStringLiteral("--dpi"),
          QStringLiteral("150"), QStringLiteral("--pages"), QStringLiteral("3,1"),
          QStringLiteral("--gray"), QStringLiteral("--name"), QStringLiteral("{name}-{page:03}")}},
        {"one g4 tiff of every page",
         [](TExportDialog& d) {
             d.cb_tiff->setCurrentText(QStringLiteral("g4"));
             d.chk_multipage->setChecked(true);
         },
         form_->tif1,
         {QStringLiteral("--format"), QStringLiteral("tif"), QStringLiteral("--tiff-compression"),
          QStringLiteral("g4"), QStringLiteral("--single-file")}},
        {"one pdf of every page on letter paper, lzw",
         [](TExportDialog& d) {
             d.cb_pdf->setCurrentText(QStringLiteral("lzw"));
             d.chk_multipage->setChecked(true);
             // Paper index 2 is letter, matching "--paper letter"; index 1 is a4 in the next case.
             d.cb_paper->setCurrentIndex(2);
         },
         form_->pdf2,
         {QStringLiteral("--format"), QStringLiteral("pdf"), QStringLiteral("--pdf-compression"),
          QStringLiteral("lzw"), QStringLiteral("--single-file"), QStringLiteral("--paper"),
          QStringLiteral("letter")}},
        {"pdf pages on a4 paper",
         [](TExportDialog& d) { d.cb_paper->setCurrentIndex(1); },
         form_->pdf2,
         {QStringLiteral("--format"), QStringLiteral("pdf"), QStringLiteral("--paper"),
          QStringLiteral("a4")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from the defaults.
        ASSERT_EQ(Choose([](TExportDialog& d) { d.SetSettings(TExportSettings()); }),
                  QDialog::Accepted);
        ASSERT_EQ(Choose(c.Setup), QDialog::Accepted);
        const fs::path window = Export(c.Command, std::string("window-") + c.Name);
        const fs::path cli = dir_ / (std::string("cli-") + c.Name);
        // The fixed arguments come first and the case's options are appended with QStringList's +.
        ASSERT_EQ(RunCli(QStringList{QStringLiteral("export"), pdf, QStringLiteral("--out"),
                                     QString::fromStdString(cli.string())} +
                         c.Options),
                  0);
        ExpectSameFiles(window, cli);
    }
}

// One setting, the all-pages command to run after it, the file names the export must write, and an
// optional check of their contents.
struct TSettingCase {
    const char* Name;
    TSetup Setup;
    // Found with findChild at run time, so a wrong name gives no action at all.
    const char* Command; // the all-pages command's object name
    std::vector<std::string> Files;
    std::function<void(const fs::path&)> Check;
};

TEST_F(ExportSettingsTest, EachSettingReachesTheFiles) {
    Start(); // the engine runs while the window does
    Open(kSample);
    // Page widths measured at both resolutions through a separate document, to compare the
    // exported images against.
    const int width96 = RenderedWidth(kSample, 0, 96);
    const int width192 = RenderedWidth(kSample, 0, 192);
    const int lastWidth96 = RenderedWidth(kSample, 2, 96);
    // 192 dpi must give close to twice the 96 dpi width, or the resolution case would prove
    // little: with width96 = 100, width192 must be at least 199.
    ASSERT_GT(width192, width96 * 2 - 2);
    const TSettingCase cases[] = {
        {"resolution",
         [](TExportDialog& d) { d.e_dpi->setValue(192); },
         "tif1",
         {"sample_1.tif", "sample_2.tif", "sample_3.tif"},
         [&](const fs::path& out) {
             const test::TDecodedTiff tiff = ReadTiff(out / "sample_1.tif");
             EXPECT_EQ(static_cast<int>(tiff.Width), width192);
             // The resolution is also written into the TIFF, not just applied to the pixel size.
             EXPECT_FLOAT_EQ(tiff.XResolution, 192.0f);
         }},
        {"grey png",
         [](TExportDialog& d) { d.cb_color->setCurrentIndex(1); },
         "png1",
         {"sample_1.png", "sample_2.png", "sample_3.png"},
         [&](const fs::path& out) {
             const QImage image(QString::fromStdString((out / "sample_1.png").string()));
             ASSERT_FALSE(image.isNull());
             // Grey output must be an 8-bit grey PNG of the same width as the default 96 dpi
             // render.
             EXPECT_EQ(image.format(), QImage::Format_Grayscale8);
             EXPECT_EQ(image.width(), width96);
         }},
        {"tiff compression lzw",
         [](TExportDialog& d) { d.cb_tiff->setCurrentText(QStringLiteral("lzw")); },
         "tif1",
         {"sample_1.tif", "sample_2.tif", "sample_3.tif"},
         [](const fs::path& out) {
             const test::TDecodedTiff tiff = ReadTiff(out / "sample_3.tif");
             EXPECT_TRUE(tiff.Decoded);
             // TIFF compression code 5 is LZW.
             EXPECT_EQ(tiff.Compression, 5);
         }},
        {"black and white g4 by error diffusion",
         [](TExportDialog& d) {
             d.cb_color->setCurrentIndex(2);
             d.cb_mono->setCurrentIndex(1);
             d.cb_tiff->setCurrentText(QStringLiteral("g4"));
         },
         "tif1",
         {"sample_1.tif", "sample_2.tif", "sample_3.tif"},
         [](const fs::path& out) {
             const test::TDecodedTiff tiff = ReadTiff(out / "sample_1.tif");
             EXPECT_TRUE(tiff.Decoded);
             // TIFF compression code 4 is CCITT Group 4, which holds only one bit per sample.
             EXPECT_EQ(tiff.Compression, 4);
             EXPECT_EQ(tiff.BitsPerSample, 1);
         }},
        {"one TIFF of the chosen pages",
         [](TExportDialog& d) {
             d.e_pages->setText(QStringLiteral("1,3"));
             d.chk_multipage->setChecked(true);
         },
         "tif1",
         {"sample.tif"},
         [&](const fs::path& out) {
             const std::vector<std::uint8_t> bytes = test::FileBytes(out / "sample.tif");
             // Pages 1 and 3 give two images in one file; page 2 is left out.
             EXPECT_EQ(test::CountTiffDirectories(bytes), 2);
             // The second image is page 3.
             EXPECT_EQ(static_cast<int>(test::DecodeTiff(bytes, 1).Width), lastWidth96);
         }},
        {"name pattern and page range",
         [](TExportDialog& d) {
             d.e_name->setText(QStringLiteral("{name}-{page:03}"));
             // "2-" runs from page 2 to the last, so pages 2 and 3 with padded numbers.
             d.e_pages->setText(QStringLiteral("2-"));
         },
         "png1",
         {"sample-002.png", "sample-003.png"},
         {}},
        {"even pages",
         [](TExportDialog& d) { d.e_pages->setText(QStringLiteral("even")); },
         "bmp2",
         {"sample_2.bmp"},
         {}},
        {"palette of 16 colours",
         [](TExportDialog& d) {
             d.cb_color->setCurrentIndex(3);
             d.e_colors->setValue(16);
         },
         "png1",
         {"sample_1.png", "sample_2.png", "sample_3.png"},
         [](const fs::path& out) {
             const QImage image(QString::fromStdString((out / "sample_1.png").string()));
             EXPECT_EQ(image.format(), QImage::Format_Indexed8);
             // The table may hold unused entries: count the colours in use.
             std::set<QRgb> used;
             for (int y = 0; y < image.height(); ++y)
                 for (int x = 0; x < image.width(); ++x)
                     used.insert(image.pixel(x, y));
             // More than two colours in use separates a palette from black and white; at most 16
             // shows the limit took effect.
             EXPECT_GT(used.size(), 2u);
             EXPECT_LE(used.size(), 16u);
         }},
    };
    // Counts the cases so each export goes into its own folder "1", "2" and so on.
    int n = 0;
    for (const TSettingCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every case starts from the defaults.
        ASSERT_EQ(Choose([&](TExportDialog& d) {
                      d.SetSettings(TExportSettings{});
                      c.Setup(d);
                  }),
                  QDialog::Accepted);
        // Each case changes at least one setting, so its export must not run as the defaults do.
        EXPECT_FALSE(form_->ExportSettings().IsDefault());
        // Cleared so that the single message counted below is the one this export shows.
        dialogs_.Messages.clear();
        const fs::path out =
            Export(form_->findChild<QAction*>(QString::fromLatin1(c.Command)), std::to_string(++n));
        EXPECT_EQ(test::FileNamesIn(out), c.Files);
        ASSERT_EQ(dialogs_.Messages.size(), 1u);
        // Exactly one message per export, and it must be the completion message that begins with
        // this text.
        EXPECT_TRUE(dialogs_.Messages[0].Text.startsWith(QStringLiteral("保存完毕!")));
        // The check runs only when the expected files exist, so it never opens a file that was not
        // written.
        if (c.Check && test::FileNamesIn(out) == c.Files)
            c.Check(out);
        // The viewer keeps its colour page.
        EXPECT_EQ(form_->ImageView1->Buffer().PixelFormat(), pf24RGB);
    }
}

TEST_F(ExportSettingsTest, TheShownPageIsSavedWithTheFormatSettingsOnACopy) {
    Start();
    Open(kSample);
    ASSERT_EQ(Choose([](TExportDialog& d) {
                  d.cb_color->setCurrentIndex(2);
                  d.cb_tiff->setCurrentText(QStringLiteral("g4"));
              }),
              QDialog::Accepted);
    // The viewer's own save parameters are kept to show afterwards that the export settings were
    // applied to a copy.
    const TImageParams paramsBefore = form_->ImageView1->IO().Params();
    const fs::path saved = dir_ / "shown.tif";
    dialogs_.FileAnswers.push_back(QString::fromStdString(saved.string()));
    // The save button takes its path from the queued file answer.
    form_->btn_save->click();
    ASSERT_TRUE(dialogs_.Errors.empty());
    const test::TDecodedTiff tiff = ReadTiff(saved);
    EXPECT_EQ(tiff.Compression, 4);
    EXPECT_EQ(tiff.BitsPerSample, 1);
    // The viewer keeps its colour page and its save settings.
    EXPECT_EQ(form_->ImageView1->Buffer().PixelFormat(), pf24RGB);
    // Neither bits per sample nor TIFF compression of the viewer's settings is changed by the
    // save.
    EXPECT_EQ(form_->ImageView1->IO().Params().BitsPerSample, paramsBefore.BitsPerSample);
    EXPECT_EQ(form_->ImageView1->IO().Params().TiffCompression, paramsBefore.TiffCompression);

    // Back to the defaults, the shown page is saved in colour again.
    ASSERT_EQ(Choose([](TExportDialog& d) { d.SetSettings(TExportSettings{}); }),
              QDialog::Accepted);
    const fs::path plain = dir_ / "plain.tif";
    dialogs_.FileAnswers.push_back(QString::fromStdString(plain.string()));
    form_->btn_save->click();
    // With defaults restored the save writes three samples per pixel, that is colour.
    EXPECT_EQ(ReadTiff(plain).SamplesPerPixel, 3);
}

TEST_F(ExportSettingsTest, TheSettingsComeBackAfterARestart) {
    // No document is opened, so a page list reaching past any real page is still accepted and
    // stored.
    Start();
    ASSERT_EQ(Choose([](TExportDialog& d) {
                  d.e_dpi->setValue(300);
                  // Single pages, a closed range and a range open to the end, to show the list is
                  // stored as typed.
                  d.e_pages->setText(QStringLiteral("1,3,5-7,10-"));
                  d.chk_quality->setChecked(true);
                  d.e_quality->setValue(70);
                  d.cb_tiff->setCurrentText(QStringLiteral("jpeg"));
                  d.cb_color->setCurrentIndex(1);
                  d.e_name->setText(QStringLiteral("p{page:04}-{name}"));
                  d.chk_multipage->setChecked(true);
                  d.cb_paper->setCurrentIndex(2);
              }),
              QDialog::Accepted);
    const TExportSettings chosen = form_->ExportSettings();
    Close();

    // Reads the settings file itself after Close, before a new window can rewrite it.
    const TIniFile ini(QString::fromStdString(IniPath().string()));
    EXPECT_EQ(ini.ReadInteger(kExportSection, QStringLiteral("dpi"), 0), 300);
    EXPECT_EQ(ini.ReadString(kExportSection, QStringLiteral("tiffCompression"), {}),
              QStringLiteral("jpeg"));
    // The window's own keys are still there.
    EXPECT_TRUE(ini.HasKey(QStringLiteral("Form1"), QStringLiteral("e_xz")));

    Start();
    const TExportSettings restored = form_->ExportSettings();
    EXPECT_EQ(restored.Dpi, 300);
    EXPECT_EQ(restored.Pages, QStringLiteral("1,3,5-7,10-"));
    EXPECT_EQ(restored.Format.Quality, std::optional<int>(70));
    EXPECT_EQ(restored.Format.TiffCompression, std::optional<std::string>("jpeg"));
    // No PDF compression was chosen, so none comes back.
    EXPECT_EQ(restored.Format.PdfCompression, std::nullopt);
    EXPECT_TRUE(restored.Format.Gray);
    // Colour index 1 is grey, not black and white.
    EXPECT_FALSE(restored.Format.Mono);
    EXPECT_TRUE(restored.MultiPage);
    // Compared with the value the window held before closing, not with the text typed into the
    // dialog.
    EXPECT_EQ(restored.NamePattern, chosen.NamePattern);
    EXPECT_EQ(restored.Paper, QStringLiteral("letter"));

    // The dialog opens with them; cancelling keeps them.
    dialogs_.OnModal = [&](QDialog& dialog) {
        // A cast to a reference throws std::bad_cast when the dialog is of another type.
        auto& d = dynamic_cast<TExportDialog&>(dialog);
        EXPECT_EQ(d.e_dpi->value(), 300);
        EXPECT_EQ(d.cb_color->currentIndex(), 1);
        EXPECT_EQ(d.e_quality->value(), 70);
        EXPECT_TRUE(d.chk_multipage->isChecked());
        EXPECT_EQ(d.cb_paper->currentIndex(), 2);
        // Changed and then rejected, so the 600 must not reach the settings.
        d.e_dpi->setValue(600);
        return static_cast<int>(QDialog::Rejected);
    };
    form_->N25->trigger();
    // Cancel keeps the restored 300.
    EXPECT_EQ(form_->ExportSettings().Dpi, 300);
}

// Each case leaves OK refused with a single message, and nothing is kept or saved.
TEST_F(ExportSettingsTest, TheDialogRefusesOkWhileTheSettingsContradict) {
    const struct {
        const char* Name;
        TSetup Setup;
    } cases[] = {
        {"progressive and interlaced",
         [](TExportDialog& d) {
             d.chk_progressive->setChecked(true);
             // Asked for together, the two options contradict, and OK must refuse them.
             d.chk_interlace->setChecked(true);
         }},
        {"tiff jpeg with black and white",
         [](TExportDialog& d) {
             d.cb_tiff->setCurrentText(QStringLiteral("jpeg"));
             d.cb_color->setCurrentIndex(2);
         }},
        {"one file of many pages as jpeg",
         [](TExportDialog& d) {
             d.chk_multipage->setChecked(true);
             d.chk_progressive->setChecked(true);
         }},
        {"a page list that is not one",
         [](TExportDialog& d) { d.e_pages->setText(QStringLiteral("3-1")); }},
        {"a name without its page", [](TExportDialog& d) { d.e_name->setText("{name}"); }},
    };
    // No document is opened: these contradictions are judged on the settings alone.
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        dialogs_.Messages.clear();
        EXPECT_NE(Choose(c.Setup), QDialog::Accepted);
        ASSERT_EQ(dialogs_.Messages.size(), 1u);
        EXPECT_FALSE(dialogs_.Messages[0].Text.isEmpty());
        // A refused OK changes nothing, so the settings stay at their defaults from case to case.
        EXPECT_TRUE(form_->ExportSettings().IsDefault());
    }
    // The window is still open here; none of the refused choices created the settings file.
    EXPECT_FALSE(fs::exists(IniPath()));
}

// These settings pass the dialog but do not fit the format of the command, or the open document,
// so the command refuses them with a message before asking for a folder.
TEST_F(ExportSettingsTest, SettingsThatDoNotFitTheFormatAreRefusedBeforeAnythingIsWritten) {
    const struct {
        const char* Name;
        TSetup Setup;
        const char* Command;
    } cases[] = {
        {"quality for png",
         [](TExportDialog& d) {
             d.chk_quality->setChecked(true);
             d.e_quality->setValue(50);
         },
         "png1"},
        {"tiff compression for jpg",
         [](TExportDialog& d) { d.cb_tiff->setCurrentText(QStringLiteral("lzw")); }, "jpg1"},
        {"one file of many pages as png",
         [](TExportDialog& d) { d.chk_multipage->setChecked(true); }, "png1"},
        {"a page the document lacks", [](TExportDialog& d) { d.e_pages->setText("2,5"); }, "bmp2"},
        {"progressive for tif", [](TExportDialog& d) { d.chk_progressive->setChecked(true); },
         "tif1"},
    };
    Start();
    Open(kSample);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Choose([&](TExportDialog& d) {
                      d.SetSettings(TExportSettings{});
                      c.Setup(d);
                  }),
                  QDialog::Accepted);
        dialogs_.Messages.clear();
        // Cleared so the check below sees only requests made by this command.
        dialogs_.FolderRequests.clear();
        // One answer is queued in case the command asks, so a missing refusal shows as written
        // files and not as a stuck dialog.
        dialogs_.FolderAnswers = {QString::fromStdString(out.string())};
        form_->findChild<QAction*>(QString::fromLatin1(c.Command))->trigger();
        ASSERT_EQ(dialogs_.Messages.size(), 1u);
        EXPECT_FALSE(dialogs_.Messages[0].Text.startsWith(QStringLiteral("保存完毕!")))
            << dialogs_.Messages[0].Text.toStdString();
        // Refused before any folder was asked for.
        EXPECT_TRUE(dialogs_.FolderRequests.empty());
        // The refusal arrives as a message, not as an error.
        EXPECT_TRUE(dialogs_.Errors.empty());
        EXPECT_TRUE(test::FileNamesIn(out).empty());
    }
    // Leaves no queued folder answer behind for the rest of the test.
    dialogs_.FolderAnswers.clear();
}

} // namespace
} // namespace pagora

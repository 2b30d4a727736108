// The save operations of TImageIO: file creation, in-place conversions,
// FileName/FileType, the finish notification and write failures.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>

#include "LibTiffSupport.h"
#include "TestImages.h"
#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"
#include "imaging/Jp2TestSupport.h"

namespace fs = std::filesystem;
using namespace pagora;
using pagora::test::MakeRgb;

namespace {

// Each test gets its own temporary folder, a 7×5 pf24RGB page attached to io_, and two counters
// fed by io_'s callbacks. The progress counter collects every percentage reported, and the finish
// counter counts OnFinishWork calls, so a test can check what a save reported as well as what it
// wrote.
class SaveDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id and the test's name, so parallel test processes and
        // the tests of one run never share a folder; removing it first clears what an interrupted
        // earlier run left.
        dir_ = fs::temp_directory_path() /
               ("pagora-save-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The pixel at (x, y) gets red 30·x, green 40·y and blue 200, so every pixel differs from
        // its neighbours. The corner (6, 4) gets red 180 and green 160, which still fit in a byte.
        buffer_ = MakeRgb(7, 5, [](int x, int y) {
            return TRGBTriple{static_cast<std::uint8_t>(30 * x), static_cast<std::uint8_t>(40 * y),
                              200};
        });
        // The buffer is passed by address, so each save works on buffer_ itself, and the tests can
        // see a format conversion in buffer_ after the save.
        io_.AttachBuffer(&buffer_);
        io_.OnProgress = [this](int percent) { progress_.push_back(percent); };
        io_.OnFinishWork = [this] { ++finished_; };
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    TImageBuffer buffer_;
    TImageIO io_;
    std::vector<int> progress_;
    int finished_ = 0;
};

using SaveOperation = void (TImageIO::*)(const std::string&);

// One save operation under test: the file extension, the TImageIO member to call through a member
// pointer, the FileType code it must record, and the format name used to read the result back.
struct SaveCase {
    const char* extension;
    SaveOperation save;
    std::int32_t fileType;
    const char* qtFormat; // Qt's reader for the file, as an independent check;
                          // nullptr: JPEG 2000, which OpenJPEG reads instead
};

// All six formats; the looping tests run every case against the same io_ and fixture.
const SaveCase kSaveCases[] = {
    {".bmp", &TImageIO::SaveBMP, ftBMP, "BMP"},    {".jpg", &TImageIO::SaveJPEG, ftJPEG, "JPEG"},
    {".png", &TImageIO::SavePNG, ftPNG, "PNG"},    {".gif", &TImageIO::SaveGIF, ftGIF, "GIF"},
    {".tif", &TImageIO::SaveTIFF, ftTIFF, "TIFF"}, {".jp2", &TImageIO::SaveJP2, ftJP2, nullptr},
};

// An existing, longer file is written first, so a save that did not truncate would leave its old
// tail after the new data.
TEST_F(SaveDispatchTest, EachSaveWritesItsFormatAndRecordsIt) {
    for (const SaveCase& c : kSaveCases) {
        SCOPED_TRACE(c.extension);
        // The fixture is shared by every iteration of the loop, so the counters are cleared for
        // each format.
        progress_.clear();
        finished_ = 0;
        const std::string path = (dir_ / (std::string("page") + c.extension)).string();
        std::ofstream(path) << "an older, longer file that must be replaced entirely";
        (io_.*c.save)(path);
        EXPECT_EQ(io_.Params().FileName, path);
        EXPECT_EQ(io_.Params().FileType, c.fileType);
        EXPECT_FALSE(io_.Aborting());
        // Progress must be reported at least once and must end at 100.
        ASSERT_FALSE(progress_.empty());
        EXPECT_EQ(progress_.back(), 100);
        EXPECT_EQ(finished_, 1);
        // TIFF is checked through the libtiff-based DecodeTiff rather than Qt; the name is
        // compared as a std::string because qtFormat is a plain C string.
        if (c.qtFormat != nullptr && std::string(c.qtFormat) == "TIFF") {
            std::ifstream in(path, std::ios::binary);
            const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
            const pagora::test::TDecodedTiff tiff = pagora::test::DecodeTiff(bytes);
            ASSERT_TRUE(tiff.Decoded);
            EXPECT_TRUE(tiff.Errors.empty());
            EXPECT_EQ(tiff.Width, 7u);
            EXPECT_EQ(tiff.Height, 5u);
        } else if (c.qtFormat != nullptr) {
            QImage image(QString::fromStdString(path), c.qtFormat);
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.width(), 7);
            EXPECT_EQ(image.height(), 5);
        } else {
            std::ifstream in(path, std::ios::binary);
            const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
            const pagora::test::TJp2Image image = pagora::test::DecodeJp2(bytes);
            ASSERT_TRUE(image.Ok) << image.Error;
            EXPECT_EQ(image.Width, 7);
            EXPECT_EQ(image.Height, 5);
        }
        // Saving a 24-bit page in any of these formats leaves the buffer's own format unchanged.
        EXPECT_EQ(buffer_.PixelFormat(), pf24RGB);
    }
}

// The message holds the full path in quotes, followed by the system text for ENOENT.
TEST_F(SaveDispatchTest, MissingFolderGivesTheCreationErrorWithTheFullPath) {
    for (const SaveCase& c : kSaveCases) {
        SCOPED_TRACE(c.extension);
        finished_ = 0;
        const fs::path path = dir_ / "no such folder" / (std::string("x") + c.extension);
        try {
            (io_.*c.save)(path.string());
            FAIL() << "no error";
        } catch (const EImageError& e) {
            const std::string expected =
                "Cannot create file \"" + path.string() + "\". " + std::strerror(ENOENT);
            EXPECT_EQ(std::string(e.what()), expected);
        }
        // A failed creation leaves no file, never calls the finish notification, and keeps the
        // fresh io_'s FileType at ftUnknown.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(finished_, 0) << "no writer ran, so nothing finished";
        EXPECT_EQ(io_.Params().FileType, ftUnknown);
    }
}

// JPEG converts a palette page in the caller's buffer and does not convert it back afterwards.
TEST_F(SaveDispatchTest, PaletteImageBecomesColourForJpegAndStaysSo) {
    ASSERT_NO_THROW(buffer_.SetPixelFormat(pf8p));
    io_.SaveJPEG((dir_ / "p.jpg").string());
    EXPECT_EQ(buffer_.PixelFormat(), pf24RGB);

    // BMP, PNG and GIF write palette images as they are.
    buffer_.SetPixelFormat(pf8p);
    io_.SaveBMP((dir_ / "p.bmp").string());
    io_.SavePNG((dir_ / "p.png").string());
    io_.SaveGIF((dir_ / "p.gif").string());
    EXPECT_EQ(buffer_.PixelFormat(), pf8p);

    // JPEG 2000 converts, but only once the file could be created.
    EXPECT_THROW(io_.SaveJP2((dir_ / "missing" / "p.jp2").string()), EImageError);
    EXPECT_EQ(buffer_.PixelFormat(), pf8p);
    io_.SaveJP2((dir_ / "p.jp2").string());
    EXPECT_EQ(buffer_.PixelFormat(), pf24RGB);
}

// Two alpha values are changed. The decoded alpha is then compared with the alpha buffer itself,
// so the test holds whatever the other alpha bytes start as.
TEST_F(SaveDispatchTest, PngTakesTheAlphaChannelAsItsMask) {
    TImageBuffer& alpha = buffer_.AlphaChannel();
    alpha.ScanLine(1)[2] = 0;
    alpha.ScanLine(3)[4] = 128;
    const std::string path = (dir_ / "a.png").string();
    io_.SavePNG(path);
    const QImage image(QString::fromStdString(path), "PNG");
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.hasAlphaChannel());
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(qAlpha(image.pixel(x, y)), alpha.ScanLine(y)[x]) << x << "," << y;
}

// A writer that throws still ends the work: the finish notification fires once, progress reaches
// 100, and FileType stays ftUnknown.
TEST_F(SaveDispatchTest, WriterErrorStillFinishesAndKeepsTheOldRecord) {
    io_.Params().JpegSmoothing = 101; // refused by the writer before it writes
    const std::string path = (dir_ / "bad.jpg").string();
    EXPECT_THROW(io_.SaveJPEG(path), EImageError);
    EXPECT_EQ(finished_, 1);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), 100);
    EXPECT_EQ(io_.Params().FileType, ftUnknown);
    // The file was started before the writer ran; failing, it is dropped.
    EXPECT_FALSE(fs::exists(path));
    // The folder must be wholly empty, not just free of bad.jpg, so no temporary file may be left
    // under another name.
    EXPECT_TRUE(fs::is_empty(dir_)) << "a temporary file was left behind";
}

// /dev/full can be opened, but every write that reaches the device fails with ENOSPC. The raw page
// here is 300·300·3 = 270000 bytes.
TEST_F(SaveDispatchTest, FullDiskIsAnErrorNotASuccess) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this system";
    // A page large enough to pass the C library's buffer.
    buffer_ = MakeRgb(300, 300, [](int x, int y) {
        return TRGBTriple{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7};
    });
    for (const SaveCase& c : kSaveCases) {
        SCOPED_TRACE(c.extension);
        finished_ = 0;
        try {
            (io_.*c.save)("/dev/full");
            FAIL() << "no error";
        } catch (const EImageError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot write file \"/dev/full\". " + std::string(std::strerror(ENOSPC)));
        }
        // Unlike a creation failure, a write failure happens after the writer has run, so the
        // finish notification fires.
        EXPECT_EQ(finished_, 1);
    }
}

// A TImageIO with no buffer attached must throw before it creates anything on disk.
TEST_F(SaveDispatchTest, NoBufferIsRefusedBeforeTheFileIsMade) {
    TImageIO io;
    const fs::path path = dir_ / "none.bmp";
    EXPECT_THROW(io.SaveBMP(path.string()), EImageError);
    EXPECT_FALSE(fs::exists(path));
}

} // namespace

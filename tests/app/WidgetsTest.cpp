// The thumbnail strip, the viewer, the folder picker and the file dialog on
// their own.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/Dialogs.h"
#include "app/Folders.h"
#include "app/ImageView.h"
#include "app/ThumbStrip.h"
#include "imaging/ImageError.h"
#include "imaging/Stream.h"
#include "util/PageRender.h"

namespace pagora {
namespace {

// A page picture: the left half black, the right half white.
TPageBitmap HalfBlack(int width, int height) {
    // The tests count on a freshly sized bitmap reading white, because only the dark half is ever
    // written here and the light half is later expected to be near 255.
    TPageBitmap bitmap;
    bitmap.SetSize(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x) {
            // Rows hold three bytes per pixel, so pixel x starts at byte x * 3 of its row. For a
            // width of 816 the loop writes pixels 0 to 407.
            std::uint8_t* p = bitmap.Row(y) + x * 3;
            p[0] = p[1] = p[2] = 0;
        }
    return bitmap;
}

// A page picture: the top-left quarter black, the rest white.
TPageBitmap QuarterBlack(int width, int height) {
    TPageBitmap bitmap;
    bitmap.SetSize(width, height);
    // Both loops stop at half, so a 64 x 32 page gets a dark block of columns 0 to 31 and rows 0
    // to 15. Row 0 is treated as the top, which the viewer test checks by expecting the dark block
    // at the top left.
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) {
            std::uint8_t* p = bitmap.Row(y) + x * 3;
            p[0] = p[1] = p[2] = 0;
        }
    return bitmap;
}

// Turns the bitmap into BMP bytes held in memory, the form that both the strip and the viewer load
// from.
TMemoryStream BmpStream(const TPageBitmap& bitmap) {
    return TMemoryStream(bitmap.ToBmp());
}

// Sends only a left-button press, delivered straight to the widget rather than queued. The strip
// test expects a selection from this press alone.
void Click(QWidget* target, QPoint at) {
    // The event carries both the point local to the target and its global position, mapped through
    // the target.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(target->mapToGlobal(at)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
}

// ---- TThumbStrip -----------------------------------------------------------

TEST(QtTranslations, QtsOwnDialogsAndButtonsSpeakChinese) {
    // A false return stops the test before any lookup, so missing translation files give one clear
    // message instead of three mismatches.
    ASSERT_TRUE(InstallQtTranslations()) << "Qt's Chinese translations are missing";
    EXPECT_TRUE(InstallQtTranslations()); // once is enough
    // Each case pairs a Qt translation context and source text with the Chinese text expected back
    // from QCoreApplication::translate.
    const struct {
        const char* Context;
        const char* English;
        const char* Chinese;
    } cases[] = {
        {"QPlatformTheme", "Cancel", "取消"},
        {"QPlatformTheme", "Save", "保存"},
        {"QFileDialog", "Look in:", "查找范围："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.English);
        EXPECT_EQ(QCoreApplication::translate(c.Context, c.English), QString::fromUtf8(c.Chinese));
    }
}

TEST(ThumbStrip, KeepsAReducedPictureAndTheTextOfEachItem) {
    TThumbStrip strip;
    // Portrait, landscape, a tiny page and a very tall narrow one cover each side of the fit. For
    // example, 816 x 1056 scales by min(90/816, 120/1056) = 0.110, giving about 90 x 116. A 40 x
    // 30 page scales by 2.25, so it is enlarged to 90 x 67.5. A 30 x 4000 page scales by 0.03 and
    // ends up 0.9 x 120.
    const struct { int width, height; } pages[] = {{816, 1056}, {1056, 816}, {40, 30}, {30, 4000}};
    for (std::size_t i = 0; i < std::size(pages); ++i) {
        SCOPED_TRACE(i);
        // Item indexes count from zero in the order of appending, which the loop counter mirrors.
        const int k = strip.AppendItem();
        EXPECT_EQ(k, static_cast<int>(i));
        TMemoryStream stream = BmpStream(HalfBlack(pages[i].width, pages[i].height));
        strip.SetItemImageFromStream(k, stream);
        strip.SetItemBottomText(k, QStringLiteral("第%1页").arg(k + 1));
        const QImage& thumb = strip.ItemImage(k);
        // Into the 90 x 120 box, touching it on one side, the aspect kept.
        const double scale = std::min(double(TThumbStrip::ThumbWidth) / pages[i].width,
                                      double(TThumbStrip::ThumbHeight) / pages[i].height);
        // One pixel of tolerance allows the scaled side to be rounded either way.
        EXPECT_NEAR(thumb.width(), pages[i].width * scale, 1.0);
        EXPECT_NEAR(thumb.height(), pages[i].height * scale, 1.0);
        EXPECT_LE(thumb.width(), TThumbStrip::ThumbWidth);
        EXPECT_LE(thumb.height(), TThumbStrip::ThumbHeight);
        // The 30 x 4000 page yields a thumbnail under 4 pixels wide, too narrow for separate
        // quarter samples. The rest of the loop body, including the text check, is skipped for it.
        if (thumb.width() < 4)
            continue;
        // Left dark, right light: the picture, not just its size.
        EXPECT_LT(qGray(thumb.pixel(thumb.width() / 4, thumb.height() / 2)), 40);
        EXPECT_GT(qGray(thumb.pixel(thumb.width() * 3 / 4, thumb.height() / 2)), 215);
        EXPECT_EQ(strip.ItemBottomText(k), QStringLiteral("第%1页").arg(k + 1));
    }
    EXPECT_EQ(strip.ItemCount(), 4);
}

TEST(ThumbStrip, ThumbnailsAverageThePixelsTheyCover) {
    // Fine stripes of one colour on white, one pixel wide: a reduced picture
    // that picks pixels shows the colour or white, one that averages shows
    // the mean of each channel (and the channels stay in their places).
    TPageBitmap stripes;
    // 900 x 1200 reduces to exactly 90 x 120, a factor of ten each way. Each thumbnail pixel
    // therefore covers a 10 x 10 block holding 50 coloured and 50 white pixels.
    stripes.SetSize(900, 1200);
    for (int y = 0; y < stripes.Height(); ++y)
        for (int x = (y % 2); x < stripes.Width(); x += 2) {
            // The bytes are stored in blue, green, red order, so each coloured pixel is red 128,
            // green 64, blue 0.
            std::uint8_t* p = stripes.Row(y) + x * 3; // blue, green, red
            p[0] = 0;
            p[1] = 64;
            p[2] = 128;
        }
    TThumbStrip strip;
    strip.AppendItem();
    TMemoryStream stream = BmpStream(stripes);
    strip.SetItemImageFromStream(0, stream);
    const QImage& thumb = strip.ItemImage(0);
    ASSERT_EQ(thumb.size(), QSize(90, 120));
    // Every seventh pixel in each direction samples the whole thumbnail without checking every
    // pixel.
    for (int y = 0; y < thumb.height(); y += 7)
        for (int x = 0; x < thumb.width(); x += 7) {
            const QRgb pixel = thumb.pixel(x, y);
            // Half colour and half white (255) average to (0+255)/2 ≈ 128 for blue, (64+255)/2 ≈
            // 160 for green and (128+255)/2 ≈ 192 for red. Because all three expected values
            // differ, swapped channels would also fail.
            ASSERT_NEAR(qBlue(pixel), 128, 2) << x << "," << y;
            ASSERT_NEAR(qGreen(pixel), 160, 2) << x << "," << y;
            ASSERT_NEAR(qRed(pixel), 192, 2) << x << "," << y;
        }
}

TEST(ThumbStrip, RefusesBadStreamsAndIndexes) {
    TThumbStrip strip;
    // The BM signature is followed by three bytes: the start of a bitmap with nothing decodable
    // after it.
    TMemoryStream junk(std::vector<std::uint8_t>{'B', 'M', 1, 2, 3});
    // With no items, index 0 is out of range. The expected exception shows that the index is
    // checked before the junk stream is decoded.
    EXPECT_THROW(strip.SetItemImageFromStream(0, junk), std::out_of_range);
    strip.AppendItem();
    EXPECT_THROW(strip.SetItemImageFromStream(0, junk), EImageError);
    // A refused stream leaves the item's picture null rather than partly loaded.
    EXPECT_TRUE(strip.ItemImage(0).isNull());
    // With one item, both 1 and -1 lie outside the valid range.
    EXPECT_THROW(strip.SetItemBottomText(1, QStringLiteral("x")), std::out_of_range);
    EXPECT_THROW(strip.SetItemBottomText(-1, QStringLiteral("x")), std::out_of_range);
    EXPECT_THROW(static_cast<void>(strip.ItemImage(5)), std::out_of_range);
}

TEST(ThumbStrip, SelectingFromTheProgramRaisesNoEventButTheUserDoes) {
    TThumbStrip strip;
    strip.resize(129, 600);
    strip.show();
    // The spy records each ImageSelect emission together with its arguments, so both the count and
    // the index can be checked.
    QSignalSpy selected(&strip, &TThumbStrip::ImageSelect);

    // With no items, the request is dropped and the selection stays at -1, meaning none.
    strip.SetSelectedIndex(0); // empty: ignored
    EXPECT_EQ(strip.SelectedIndex(), -1);
    for (int i = 0; i < 4; ++i)
        strip.AppendItem();
    const struct {
        int index;
        int selected;
    } program[] = {{2, 2}, {0, 0}, {4, 0}, {-1, 0}, {3, 3}};
    for (const auto& p : program) {
        SCOPED_TRACE(p.index);
        strip.SetSelectedIndex(p.index);
        EXPECT_EQ(strip.SelectedIndex(), p.selected);
    }
    EXPECT_EQ(selected.count(), 0);

    // Clicking the centre of item 1's rectangle, in viewport coordinates, emits exactly once with
    // index 1 and moves the selection there.
    Click(strip.viewport(), strip.ItemRect(1).center());
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).toInt(), 1);
    EXPECT_EQ(strip.SelectedIndex(), 1);

    // Below the last item: nothing.
    Click(strip.viewport(), QPoint(10, strip.ItemRect(3).bottom() + 20));
    // Twenty pixels under the last item's bottom edge lies inside the strip but on no item, so the
    // count stays at one.
    EXPECT_EQ(selected.count(), 1);

    // Clear resets both the item count and the selection.
    strip.Clear();
    EXPECT_EQ(strip.ItemCount(), 0);
    EXPECT_EQ(strip.SelectedIndex(), -1);
}

TEST(ThumbStrip, UpdateBracketsNestAndTheTagIsFree) {
    TThumbStrip strip;
    // The brackets are counted: after two BeginUpdate calls, Updating stays true until the second
    // EndUpdate.
    strip.BeginUpdate();
    strip.BeginUpdate();
    strip.AppendItem();
    strip.EndUpdate();
    EXPECT_TRUE(strip.Updating());
    strip.EndUpdate();
    EXPECT_FALSE(strip.Updating());
    strip.EndUpdate(); // one too many is harmless
    EXPECT_FALSE(strip.Updating());

    // The tag can be read back both directly and through Qt's property system under the name Tag.
    strip.SetTag(7);
    EXPECT_EQ(strip.Tag(), 7);
    EXPECT_EQ(strip.property("Tag").toInt(), 7);
}

// ---- TImageView ------------------------------------------------------------

TEST(ImageView, ShowsWhatItLoadsAndClearsIt) {
    TImageView view;
    view.resize(400, 300);
    TMemoryStream stream = BmpStream(QuarterBlack(64, 32));
    // Loading decodes the stream into the view's buffer, whose size matches the source bitmap.
    view.LoadBitmapStream(stream);
    ASSERT_EQ(view.Buffer().Width(), 64);
    ASSERT_EQ(view.Buffer().Height(), 32);

    // What the viewer draws, at several zooms: the picture centred, the
    // right way up (dark top-left quarter) and the right way round.
    view.show();
    for (const double zoom : {100.0, 200.0, 50.0}) {
        SCOPED_TRACE(zoom);
        view.SetZoom(zoom);
        const QImage drawn = view.viewport()->grab().toImage();
        const QPoint centre = view.viewport()->rect().center();
        // The sample offsets are a quarter of the picture's drawn size. At zoom 200 the 64 x 32
        // picture shows as 128 x 64, so 32 and 16 from the centre fall in the middle of each
        // quadrant. At zoom 50 they are 8 and 4.
        const int dx = static_cast<int>(16 * zoom / 100);
        const int dy = static_cast<int>(8 * zoom / 100);
        // Only the top-left sample may be dark. A picture drawn upside down or mirrored would put
        // the dark sample elsewhere.
        EXPECT_LT(qGray(drawn.pixel(centre + QPoint(-dx, -dy))), 40);
        EXPECT_GT(qGray(drawn.pixel(centre + QPoint(dx, -dy))), 215);
        EXPECT_GT(qGray(drawn.pixel(centre + QPoint(-dx, dy))), 215);
        EXPECT_GT(qGray(drawn.pixel(centre + QPoint(dx, dy))), 215);
    }
    view.SetZoom(100);

    // Only a signature and one byte: a header cut short.
    TMemoryStream junk(std::vector<std::uint8_t>{'B', 'M', 0});
    EXPECT_THROW(view.LoadBitmapStream(junk), EImageError);
    EXPECT_EQ(view.Buffer().Width(), 64); // a refused stream leaves the picture

    // Clearing leaves an empty buffer.
    view.Clear();
    EXPECT_TRUE(view.Buffer().IsEmpty());
}

// At its size (and scrolled anywhere) the viewer shows the page's pixels
// exactly: every pixel a colour of its own, channels in their places.
TEST(ImageView, AtItsSizeShowsEveryPixelWhereItBelongs) {
    TPageBitmap page;
    page.SetSize(500, 400);
    // Each channel is a different mix of x and y, wrapped into 0 to 255 by the mask, so
    // neighbouring pixels differ. For example, (1,0) gives red 7, green 0, blue 3, while (0,1)
    // gives red 1, green 5, blue 11. A one-pixel shift or swapped channels would both show up.
    const auto colour = [](int x, int y) {
        return qRgb((x * 7 + y) & 0xFF, (y * 5) & 0xFF, (x * 3 + y * 11) & 0xFF);
    };
    for (int y = 0; y < page.Height(); ++y)
        for (int x = 0; x < page.Width(); ++x) {
            // The page stores blue, green, red per pixel, so the colour is split into bytes in
            // that order.
            std::uint8_t* p = page.Row(y) + x * 3; // blue, green, red
            const QRgb c = colour(x, y);
            p[0] = static_cast<std::uint8_t>(qBlue(c));
            p[1] = static_cast<std::uint8_t>(qGreen(c));
            p[2] = static_cast<std::uint8_t>(qRed(c));
        }
    TImageView view;
    view.resize(300, 200); // smaller than the page: it scrolls
    view.show();
    TMemoryStream stream = BmpStream(page);
    view.LoadBitmapStream(stream);
    view.SetZoom(100);
    // The positions are the origin, an arbitrary middle point, and a point past the end that the
    // scroll bars clamp to their maximum.
    const struct { int scrollX, scrollY; } positions[] = {{0, 0}, {37, 91}, {1000, 1000}};
    for (const auto& at : positions) {
        view.horizontalScrollBar()->setValue(at.scrollX);
        view.verticalScrollBar()->setValue(at.scrollY);
        // The values are read back after clamping, so the expected colours follow where the view
        // actually is.
        const int sx = view.horizontalScrollBar()->value();
        const int sy = view.verticalScrollBar()->value();
        SCOPED_TRACE(testing::Message() << "scrolled to " << sx << "," << sy);
        const QImage drawn = view.viewport()->grab().toImage();
        ASSERT_FALSE(drawn.isNull());
        int wrong = 0;
        // Drawn pixel (x, y) must equal page pixel (x + sx, y + sy). The 0xFFFFFF mask drops alpha
        // so only the colour is compared.
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if ((drawn.pixel(x, y) & 0xFFFFFF) != (colour(x + sx, y + sy) & 0xFFFFFF))
                    ++wrong;
        EXPECT_EQ(wrong, 0);
    }
}

TEST(ImageView, ZoomStaysWithinItsLimits) {
    TImageView view;
    // Each case pairs a requested zoom with the zoom expected back. Zero and negative values go to
    // kMinZoom. Huge values, infinity and NaN go to kMaxZoom. A value in range such as 55.5 passes
    // through unchanged, and the exact comparison below shows it is not rounded.
    const struct {
        double set;
        double zoom;
    } cases[] = {{250, 250},
                 {0, TImageView::kMinZoom},
                 {-5, TImageView::kMinZoom},
                 {1e9, TImageView::kMaxZoom},
                 {std::numeric_limits<double>::quiet_NaN(), TImageView::kMaxZoom},
                 {std::numeric_limits<double>::infinity(), TImageView::kMaxZoom},
                 {55.5, 55.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        view.SetZoom(c.set);
        EXPECT_EQ(view.Zoom(), c.zoom);
    }
}

TEST(ImageView, FitsThePictureIntoTheWindow) {
    TImageView view;
    view.resize(300, 200);
    view.show();
    // A 600 x 1000 picture in a 300 x 200 window makes the height the tighter fit.
    TMemoryStream stream = BmpStream(HalfBlack(600, 1000));
    view.LoadBitmapStream(stream);
    // The contents rectangle is the area that the fit ratios are measured against.
    const QSize area = view.contentsRect().size();

    // Fit takes the smaller ratio. With an area of, say, 298 x 198, the height gives 19.8 against
    // 49.7 for the width, so Fit matches FitToHeight.
    view.Fit();
    EXPECT_DOUBLE_EQ(view.Zoom(), area.height() * 100.0 / 1000);
    view.FitToHeight();
    EXPECT_DOUBLE_EQ(view.Zoom(), area.height() * 100.0 / 1000);
    // Fitting the width makes the picture higher than the window: the width
    // left beside the vertical scroll bar is filled.
    view.FitToWidth();
    // The zoom must be below the full-width ratio because the scroll bar takes room. It must still
    // exceed the ratio for the width less 40 pixels, so no more than the bar's width is lost.
    EXPECT_LT(view.Zoom(), area.width() * 100.0 / 600);
    EXPECT_GT(view.Zoom(), (area.width() - 40) * 100.0 / 600);
}

TEST(ImageView, ThePopupHandlerCanRefuseTheMenu) {
    TImageView view;
    // With no menu set, there is nothing to show and the call returns false.
    EXPECT_FALSE(view.ShowPopupMenu(QPoint(5, 5))); // no menu
    TPopupMenu menu(QStringLiteral("pm"), &view);
    menu.addAction(QStringLiteral("item"));
    view.SetPopupMenu(&menu);
    bool refuse = true;
    // The Popup signal hands out a bool pointer, and setting it true cancels the menu. The lambda
    // reads refuse by reference, so a later change to refuse takes effect on the next call.
    QObject::connect(&menu, &TPopupMenu::Popup, [&](bool* cancel) { *cancel = refuse; });
    EXPECT_FALSE(view.ShowPopupMenu(QPoint(5, 5)));
    EXPECT_FALSE(menu.isVisible());
    refuse = false;
    // Once not refused, the call reports success and the menu is actually visible.
    EXPECT_TRUE(view.ShowPopupMenu(QPoint(5, 5)));
    EXPECT_TRUE(menu.isVisible());
    // Closes the menu opened above before it goes out of scope.
    menu.close();
}

// ---- BrowseForFolder ---------------------------------------------------------

TEST(BrowseForFolder, ReturnsTheFolderEndingWithASlashOrNothing) {
    // While scope lives, dialogs answers folder requests: each call takes the next queued answer
    // and the request is logged in FolderRequests.
    test::TScriptedDialogs dialogs;
    test::TDialogScope scope(dialogs);
    // A trailing slash is added once, surrounding spaces are trimmed, and the root stays a single
    // slash. An empty or blank answer gives an empty result, meaning no folder was chosen.
    const struct {
        QString answer;
        QString result;
    } cases[] = {{"/data/out", "/data/out/"},
                 {"/data/out/", "/data/out/"},
                 {"  /data/out  ", "/data/out/"},
                 {"/", "/"},
                 {"", ""},
                 {"   ", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        dialogs.FolderAnswers.push_back(c.answer);
        EXPECT_EQ(BrowseForFolder(QStringLiteral("请选择输出路径"), QString(), nullptr, false),
                  c.result);
    }
    EXPECT_EQ(dialogs.FolderRequests.back().Title, QStringLiteral("请选择输出路径"));
}

TEST(BrowseForFolder, PreselectsOnlyAnExistingFolderInTheClassicStyle) {
    test::TScriptedDialogs dialogs;
    test::TDialogScope scope(dialogs);
    // A folder that really exists, since only existing folders are preselected.
    const QString existing = QString::fromStdString(test::ScratchFolder("browse").string());
    const struct {
        QString initial;
        bool newStyle;
        QString preselected;
    } cases[] = {{existing, false, existing},
                 {existing + "/missing", false, ""},
                 {"", false, ""},
                 {existing, true, ""}};
    QWidget owner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial.toStdString());
        // An empty answer stands for a cancel; only the logged request is checked.
        dialogs.FolderAnswers.push_back(QString());
        BrowseForFolder(QStringLiteral("t"), c.initial, &owner, c.newStyle);
        EXPECT_EQ(dialogs.FolderRequests.back().Initial, c.preselected);
        EXPECT_EQ(dialogs.FolderRequests.back().Owner, &owner);
    }
}

// ---- TFileDialog ------------------------------------------------------------

TEST(FileDialog, ASaveDialogGivesABareNameTheSelectedFiltersExtension) {
    test::TScriptedDialogs dialogs;
    test::TDialogScope scope(dialogs);
    using TKind = TFileDialog::TKind;
    // A filter lists description and pattern pairs joined by a vertical bar, and the index counts
    // pairs from 1. Index 2 of the bmp/png filter is png, and index 0 selects none. An extension
    // already present in any case is kept, and a dot in a folder name is not taken as one.
    const struct {
        TKind kind;
        const char* filter;
        int index; // selected filter
        const char* defaultExt;
        const char* answer;
        const char* name; // FileName() afterwards
    } cases[] = {
        {TKind::Save, "*.bmp|*.bmp|*.png|*.png", 2, "bmp", "/out/page", "/out/page.png"},
        {TKind::Save, "*.bmp|*.bmp|*.png|*.png", 1, "", "/out/page", "/out/page.bmp"},
        {TKind::Save, "*.bmp|*.bmp|*.png|*.png", 2, "", "/out/page.BMP", "/out/page.BMP"},
        {TKind::Save, "*.bmp|*.bmp|*.png|*.png", 2, "", "/out/a.b/page", "/out/a.b/page.png"},
        // No single extension in the filter, or none selected: the default.
        {TKind::Save, "All|*.*|Text|*.txt", 1, "log", "/out/notes", "/out/notes.log"},
        {TKind::Save, "Text|*.txt;*.text", 1, "txt", "/out/notes", "/out/notes.txt"},
        {TKind::Save, "*.txt|*.txt", 0, "dat", "/out/notes", "/out/notes.dat"},
        {TKind::Save, "All|*", 1, "", "/out/notes", "/out/notes"},
        // An open dialog names an existing file as it is.
        {TKind::Open, "*.pdf|*.pdf", 1, "pdf", "/in/report", "/in/report"},
    };
    // When the selected pattern is a wildcard, holds several extensions, or none is selected, the
    // default extension is used. With no default either, the name stays bare. An open dialog never
    // changes the name.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " " + c.answer);
        // A fresh dialog per case, so no filter, index or name carries over.
        TFileDialog dialog(c.kind, QStringLiteral("d"), nullptr);
        dialog.SetFilter(QString::fromLatin1(c.filter));
        dialog.SetFilterIndex(c.index);
        dialog.SetDefaultExt(QString::fromLatin1(c.defaultExt));
        dialogs.FileAnswers.push_back(QString::fromLatin1(c.answer));
        EXPECT_TRUE(dialog.Execute(nullptr));
        EXPECT_EQ(dialog.FileName().toStdString(), c.name);
    }

    // A folder stays a folder, and a cancel leaves the last name as it was.
    TFileDialog dialog(TKind::Save, QStringLiteral("d"), nullptr);
    dialog.SetFilter(QStringLiteral("*.png|*.png"));
    // A real folder: an answer naming an existing folder is kept as given, with no extension
    // added.
    const QString folder = QString::fromStdString(test::ScratchFolder("save-into").string());
    dialogs.FileAnswers.push_back(folder);
    EXPECT_TRUE(dialog.Execute(nullptr));
    EXPECT_EQ(dialog.FileName().toStdString(), folder.toStdString());
    // std::nullopt stands for a cancel. Execute returns false and FileName keeps the previous
    // answer.
    dialogs.FileAnswers.push_back(std::nullopt);
    EXPECT_FALSE(dialog.Execute(nullptr));
    EXPECT_EQ(dialog.FileName().toStdString(), folder.toStdString());
}

// The desktop dialog adds the extension itself, so that it asks about the
// file of the full name; picking another file type changes the extension.
TEST(FileDialog, TheQtSaveDialogAddsTheExtensionOfTheFileTypePicked) {
    const QString folder = QString::fromStdString(test::ScratchFolder("qt-save").string());
    TFileDialog dialog(TFileDialog::TKind::Save, QStringLiteral("d"), nullptr);
    // Three filters, with index 1 selecting bmp at the start of each round.
    dialog.SetFilter(QStringLiteral("*.bmp|*.bmp|*.png|*.png|*.jp2|*.jp2"));
    dialog.SetFilterIndex(1);
    // The dialog opens in the scratch folder, so the bare name typed later resolves there.
    dialog.SetFileName(folder + QStringLiteral("/start"));
    const struct {
        int downs; // steps down the file type list
        QString name;
    } cases[] = {{0, "/page.bmp"}, {1, "/page.png"}, {2, "/page.jp2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.downs);
        // The index is reset each round because Execute stores the type picked in the dialog back
        // into FilterIndex, as checked at the end of the loop.
        dialog.SetFilterIndex(1);
        bool answered = false;
        // A zero-delay timer fires once the modal dialog's event loop is running, so the lambda
        // works inside the open dialog.
        QTimer::singleShot(0, [&] {
            // The active modal widget is the dialog that Execute opened. A QFileDialog here means
            // Qt's own widget dialog is in use, so its children can be found.
            auto* box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            // fileTypeCombo and fileNameEdit are the object names of the children in Qt's widget
            // file dialog.
            auto* types = box->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            auto* name = box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(types, nullptr);
            ASSERT_NE(name, nullptr);
            // Each Down key moves one entry down the type list: 0, 1 or 2 presses pick bmp, png or
            // jp2.
            for (int i = 0; i < c.downs; ++i)
                QTest::keyClick(types, Qt::Key_Down);
            name->setText(QStringLiteral("page"));
            answered = true;
            // Accepting with the bare name "page" leaves the extension to be added from the picked
            // type.
            QMetaObject::invokeMethod(box, "accept");
        });
        EXPECT_TRUE(dialog.Execute(nullptr));
        EXPECT_TRUE(answered);
        EXPECT_EQ(dialog.FileName().toStdString(), (folder + c.name).toStdString());
        // The stored index counts from 1, so two presses give index 3.
        EXPECT_EQ(dialog.FilterIndex(), c.downs + 1);
    }
}

// The picture save dialog shows the page about to be saved beside the file
// list, scaled down to the pane, and a picture file picked in the list in
// its place; the pane is not there without a picture.
TEST(FileDialog, TheSavePictureDialogPreviewsThePageAndThePickedFile) {
    const QString folder = QString::fromStdString(test::ScratchFolder("qt-preview").string());
    QImage existing(30, 20, QImage::Format_RGB32);
    existing.fill(Qt::red);
    // A small red picture file already in the folder, to be clicked in the list later.
    ASSERT_TRUE(existing.save(folder + QStringLiteral("/old.png")));
    QImage page(816, 1056, QImage::Format_RGB888);
    page.fill(Qt::white);

    TFileDialog dialog(TFileDialog::TKind::Save, QStringLiteral("d"), nullptr);
    dialog.SetFilter(QStringLiteral("*.bmp|*.bmp|*.png|*.png"));
    dialog.SetFilterIndex(2);
    dialog.SetFileName(folder + QStringLiteral("/page_1.png"));
    for (const bool withPreview : {true, false}) {
        SCOPED_TRACE(withPreview);
        // An empty QImage means no preview, and the pane must then be absent.
        dialog.SetPreview(withPreview ? page : QImage());
        QString pageCaption, fileCaption;
        QSize shown;
        bool hasPane = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            // previewPane, previewPicture and previewCaption are the object names the preview
            // pane's widgets are looked up by.
            hasPane = box->findChild<QFrame*>(QStringLiteral("previewPane")) != nullptr;
            auto* picture = box->findChild<QLabel*>(QStringLiteral("previewPicture"));
            auto* caption = box->findChild<QLabel*>(QStringLiteral("previewCaption"));
            // Picture and caption exist only together with the pane, so the no-preview round skips
            // straight to the reject.
            if (picture != nullptr && caption != nullptr) {
                // Before any click, the pane shows the page given to SetPreview.
                shown = picture->pixmap().size();
                pageCaption = caption->text();
                // The file list fills in the background; the user clicks
                // the old file once it is there.
                auto* list = box->findChild<QListView*>(QStringLiteral("listView"));
                auto* files = list ? qobject_cast<QFileSystemModel*>(list->model()) : nullptr;
                ASSERT_NE(files, nullptr);
                QModelIndex old;
                // Waits up to 500 times 10 ms, about five seconds, until old.png has a rectangle
                // in the list. The first index is invalid and has no rectangle, so the loop always
                // runs at least once.
                for (int i = 0; i < 500 && !list->visualRect(old).isValid(); ++i) {
                    QTest::qWait(10);
                    old = files->index(folder + QStringLiteral("/old.png"));
                }
                // A click on the file's centre selects it, and the caption then describes that
                // file instead of the page.
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                                  list->visualRect(old).center());
                fileCaption = caption->text();
            }
            // Rejecting closes the dialog, so Execute returns false in both rounds.
            QMetaObject::invokeMethod(box, "reject");
        });
        EXPECT_FALSE(dialog.Execute(nullptr));
        EXPECT_EQ(hasPane, withPreview);
        if (withPreview) {
            // The page scaled into the 200 x 260 box, its shape kept.
            EXPECT_EQ(shown.width(), 200);
            // 200 * 1056 / 816 ≈ 258.8, under the box height of 260, so the width is the limiting
            // side and is exactly 200.
            EXPECT_NEAR(shown.height(), 200.0 * 1056 / 816, 1.5);
            // The captions give width × height, first of the page and then of the 30 x 20 file
            // picked.
            EXPECT_EQ(pageCaption.toStdString(), "816 × 1056 像素");
            EXPECT_EQ(fileCaption.toStdString(), "30 × 20 像素");
        }
    }
}

} // namespace
} // namespace pagora

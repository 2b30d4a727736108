// Renderers: pages drawn on other threads are the same pixels as on the
// engine's own, and bad calls fail with a reason.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FpdfTestSupport.h"
#include "TestPaths.h"

namespace {

using pagora::test::Bitmap;
using pagora::test::FpdfTest;
using pagora::test::ScopedDocument;
using pagora::test::ScopedPage;

// Page `index` drawn by the engine's own thread at `dpi`.
Bitmap EnginePage(FPDF_DOCUMENT document, int index, int dpi) {
    ScopedPage page(document, index);
    // Page sizes are in points, 72 to the inch, so points / 72 * dpi gives pixels and + 0.5 rounds
    // to the nearest: a 612-point-wide page at 50 dpi becomes 425 pixels.
    const int w = static_cast<int>(FPDF_GetPageWidth(page.get()) / 72.0 * dpi + 0.5);
    const int h = static_cast<int>(FPDF_GetPageHeight(page.get()) / 72.0 * dpi + 0.5);
    Bitmap bitmap(w, h);
    // Rotation 0 and the FPDF_ANNOT flag are the same ones the renderer calls pass, so the bitmaps
    // can be compared byte for byte.
    EXPECT_TRUE(FPDF_RenderPage(bitmap.Dc(), page.get(), 0, 0, w, h, 0, FPDF_ANNOT));
    return bitmap;
}

// The same page drawn by `renderer`, after its size is asked for.
Bitmap RendererPage(FPDF_RENDERER renderer, int index, int w, int h) {
    // Both start at zero so that the EXPECT_GT checks fail if the call leaves them unset.
    double pw = 0, ph = 0;
    EXPECT_TRUE(FPDFRenderer_GetPageSize(renderer, index, &pw, &ph));
    EXPECT_GT(pw, 0);
    EXPECT_GT(ph, 0);
    Bitmap bitmap(w, h);
    // The renderer's error text is streamed into the failure message, so a failed draw reports its
    // reason.
    EXPECT_TRUE(FPDFRenderer_RenderPage(renderer, bitmap.Dc(), index, 0, 0, w, h, 0, FPDF_ANNOT))
        << FPDFRenderer_GetLastErrorText(renderer);
    return bitmap;
}

class RendererTest : public FpdfTest {};

TEST_F(RendererTest, PagesOnOtherThreadsAreTheEnginesPixels) {
    PAGORA_REQUIRE_CORPUS();
    // Each case names a page to draw, another page whose size is asked for between two draws, and
    // the resolution; in the form case both pages are 0.
    const struct {
        const char* file;
        int page;
        int other; // a page drawn between
        int dpi;
    } cases[] = {{"image-rotated-4dirs-4p.pdf", 1, 2, 50},
                 {"latin-paper-annotated-14p.pdf", 0, 5, 60},
                 {"form-libreoffice-1p.pdf", 0, 0, 72},
                 {"page-rotate-0-90-180-270-4p.pdf", 1, 3, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ScopedDocument document(pagora::test::kCorpusDir / c.file);
        ASSERT_NE(document.get(), 0u);
        // The reference is drawn on this thread before any renderer is opened, and its size is
        // reused so every other draw has exactly the same dimensions.
        const Bitmap expected = EnginePage(document.get(), c.page, c.dpi);
        const int w = expected.Width();
        const int h = expected.Height();
        // Two renderers at once, each drawing the page twice (the second time
        // from its loaded page), and one page between on another page.
        FPDF_RENDERER first = FPDF_OpenRenderer(document.get());
        FPDF_RENDERER second = FPDF_OpenRenderer(document.get());
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Four placeholder bitmaps, one slot per draw; thread a writes only slots 0 and 1 and
        // thread b only 2 and 3, so no slot is shared.
        std::vector<Bitmap> got(4, Bitmap(1, 1));
        std::thread a([&] {
            got[0] = RendererPage(first, c.page, w, h);
            got[1] = RendererPage(first, c.page, w, h);
        });
        std::thread b([&] {
            got[2] = RendererPage(second, c.page, w, h);
            // Null output pointers are passed here, and the call on the other page is still
            // expected to succeed.
            EXPECT_TRUE(FPDFRenderer_GetPageSize(second, c.other, nullptr, nullptr));
            got[3] = RendererPage(second, c.page, w, h);
        });
        // The engine's own thread goes on meanwhile.
        const Bitmap again = EnginePage(document.get(), c.page, c.dpi);
        // Both threads are joined before the renderers are closed, since each lambda uses its
        // renderer until it returns.
        a.join();
        b.join();
        FPDF_CloseRenderer(first);
        FPDF_CloseRenderer(second);
        EXPECT_TRUE(again.Bytes() == expected.Bytes());
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(got[k].Bytes() == expected.Bytes()) << "way " << k;
    }
}

TEST_F(RendererTest, BadCallsFailWithAReason) {
    ScopedDocument document(pagora::test::kSamplesDir / "sample.pdf");
    ASSERT_NE(document.get(), 0u);
    // A null document and a handle 1000 past a real one must both be refused with no renderer.
    EXPECT_EQ(FPDF_OpenRenderer(0), nullptr);
    EXPECT_FALSE(FPDFRenderer_GetPageSize(nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(FPDF_OpenRenderer(document.get() + 1000), nullptr);
    // Closing a null renderer is expected to return without effect.
    FPDF_CloseRenderer(nullptr);
    FPDF_RENDERER renderer = FPDF_OpenRenderer(document.get());
    ASSERT_NE(renderer, nullptr);
    Bitmap bitmap(20, 20);
    // Every call runs while the array is initialised, in order, on the same renderer and 20 by 20
    // bitmap; the loop below only checks the stored results.
    const struct {
        const char* what;
        FPDF_BOOL ok;
    } calls[] = {
        {"page -1", FPDFRenderer_RenderPage(renderer, bitmap.Dc(), -1, 0, 0, 20, 20, 0, 0)},
        {"page 3", FPDFRenderer_RenderPage(renderer, bitmap.Dc(), 3, 0, 0, 20, 20, 0, 0)},
        {"too wide", FPDFRenderer_RenderPage(renderer, bitmap.Dc(), 0, 0, 0, 21, 20, 0, 0)},
        {"turned 4", FPDFRenderer_RenderPage(renderer, bitmap.Dc(), 0, 0, 0, 20, 20, 4, 0)},
        {"size 0", FPDFRenderer_RenderPage(renderer, bitmap.Dc(), 0, 0, 0, 0, 20, 0, 0)},
        {"outside", FPDFRenderer_RenderPage(renderer, bitmap.Dc(), 0, 5, 0, 20, 20, 0, 0)},
    };
    // Page -1 and page 3 lie outside the document, width 21 exceeds the bitmap, rotation 4 is
    // outside the accepted turns, the width of 0 is empty, and x 5 with width 20 reaches column 25
    // of a 20-pixel bitmap.
    for (const auto& call : calls) {
        EXPECT_FALSE(call.ok) << call.what;
    }
    // One failure is repeated so the error text read next belongs to a known failed call.
    EXPECT_FALSE(FPDFRenderer_RenderPage(renderer, bitmap.Dc(), 0, 0, 0, 21, 20, 0, 0));
    EXPECT_NE(std::string(FPDFRenderer_GetLastErrorText(renderer)), "");
    // Page 2 is expected to draw, and a successful draw leaves the error text empty.
    EXPECT_TRUE(FPDFRenderer_RenderPage(renderer, bitmap.Dc(), 2, 0, 0, 20, 20, 0, 0));
    EXPECT_EQ(std::string(FPDFRenderer_GetLastErrorText(renderer)), "");
    FPDF_CloseRenderer(renderer);
}

} // namespace

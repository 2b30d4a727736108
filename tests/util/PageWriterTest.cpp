// The page writer's thread: pages saved in order, each readied first, and
// the first failure named by its page, memory running out included.
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/PageRender.h"
#include "util/PageWriter.h"

namespace pagora {
namespace {

std::vector<std::uint8_t> PageBmp(int width, int height) {
    TPageBitmap bitmap;
    bitmap.SetSize(width, height);
    return bitmap.ToBmp();
}

struct TSaved {
    std::string Path;
    int Width = 0, Height = 0, Bits = 0;
};

TEST(PageWriterTest, PagesAreReadiedAndSavedInOrder) {
    std::vector<TSaved> saved; // written by the writer's thread, read after Finish
    TImageParams params;
    TPageWriter writer(TPageWriter::TSaveFunction([&](TImageIO& io, const std::string& path) {
                           saved.push_back({path, io.Buffer()->Width(), io.Buffer()->Height(),
                                            io.Params().BitsPerSample});
                       }),
                       params, [](TImageBuffer&, TImageParams& p) { p.BitsPerSample = 1; });
    writer.Put({1, "one", PageBmp(30, 20)});
    writer.Put({2, "two", PageBmp(10, 40)});
    writer.Finish();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].Path, "one");
    EXPECT_EQ(saved[0].Width, 30);
    EXPECT_EQ(saved[1].Path, "two");
    EXPECT_EQ(saved[1].Height, 40);
    EXPECT_EQ(saved[1].Bits, 1) << "the prepare hook runs after the load, before the save";
}

// The first failure ends the thread: later pages are not saved, and the
// failure names its page; memory running out says so with the page's size.
TEST(PageWriterTest, TheFirstFailureIsNamedByItsPage) {
    const struct {
        const char* Name;
        std::function<void()> Fail;
        std::string Message;
        bool NamesPage;
    } cases[] = {
        {"a save error", [] { throw std::runtime_error("Cannot write file \"two\". Disk full"); },
         "Cannot write file \"two\". Disk full", false},
        {"memory", [] { throw std::bad_alloc(); }, "not enough memory for page 2 (10 x 40 pixels)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> saved;
        TPageWriter writer(TPageWriter::TSaveFunction([&](TImageIO&, const std::string& path) {
                               if (path == "two")
                                   c.Fail();
                               saved.push_back(path);
                           }),
                           TImageParams());
        writer.Put({1, "one", PageBmp(30, 20)});
        writer.Put({2, "two", PageBmp(10, 40)});
        try {
            writer.Put({3, "three", PageBmp(5, 5)});
            writer.Finish();
            ADD_FAILURE() << "no failure raised";
        } catch (const EPageSaveError& e) {
            EXPECT_EQ(e.Page(), 2);
            EXPECT_EQ(e.what(), c.Message);
            EXPECT_EQ(e.NamesPage(), c.NamesPage);
        }
        EXPECT_EQ(saved, std::vector<std::string>{"one"});
    }
}

} // namespace
} // namespace pagora

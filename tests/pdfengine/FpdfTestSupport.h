// Shared helpers of the PDF engine tests: engine start-up, handle guards and
// a BGR bitmap to render into.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pdfengine/fpdf.h"

namespace pagora::test {

// Starts the engine for one test and stops it afterwards.
class FpdfTest : public ::testing::Test {
protected:
    void SetUp() override { FPDF_InitLibrary(); }
    void TearDown() override { FPDF_DestroyLibrary(); }
};

// Closes a document when it goes out of scope.
class ScopedDocument {
public:
    ScopedDocument(const std::filesystem::path& path, const char* password = "")
        : handle_(FPDF_LoadDocument(path.c_str(), password)) {}
    ~ScopedDocument() { FPDF_CloseDocument(handle_); }
    ScopedDocument(const ScopedDocument&) = delete;
    ScopedDocument& operator=(const ScopedDocument&) = delete;
    FPDF_DOCUMENT get() const { return handle_; }

private:
    FPDF_DOCUMENT handle_;
};

// Closes a page when it goes out of scope.
class ScopedPage {
public:
    ScopedPage(FPDF_DOCUMENT document, int index) : handle_(FPDF_LoadPage(document, index)) {}
    ~ScopedPage() { FPDF_ClosePage(handle_); }
    ScopedPage(const ScopedPage&) = delete;
    ScopedPage& operator=(const ScopedPage&) = delete;
    FPDF_PAGE get() const { return handle_; }

private:
    FPDF_PAGE handle_;
};

struct Bgr {
    std::uint8_t b = 0, g = 0, r = 0;
    friend bool operator==(const Bgr&, const Bgr&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Bgr& c) {
    return os << "(r=" << int{c.r} << " g=" << int{c.g} << " b=" << int{c.b} << ")";
}

constexpr Bgr kWhite{255, 255, 255};

// A 24-bit BGR bitmap with `padding` spare bytes at the end of every row.
class Bitmap {
public:
    Bitmap(int width, int height, Bgr fill = kWhite, int padding = 0)
        : width_(width), height_(height), stride_(width * 3 + padding),
          bytes_(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height)) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                Set(x, y, fill);
            for (int i = 0; i < padding; ++i)
                bytes_[Offset(width, y) + static_cast<std::size_t>(i)] = 0x5A;
        }
    }

    FPDF_DC Dc() {
        FPDF_DC dc;
        dc.scan0 = bytes_.data();
        dc.width = width_;
        dc.height = height_;
        dc.stride = stride_;
        return dc;
    }

    Bgr At(int x, int y) const {
        const std::size_t at = Offset(x, y);
        return {bytes_[at], bytes_[at + 1], bytes_[at + 2]};
    }
    // The pixel that holds the point (x, y) in pixel units.
    Bgr AtPoint(double x, double y) const {
        return At(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
    }
    void Set(int x, int y, Bgr c) {
        const std::size_t at = Offset(x, y);
        bytes_[at] = c.b;
        bytes_[at + 1] = c.g;
        bytes_[at + 2] = c.r;
    }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    std::size_t Offset(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(stride_) +
               static_cast<std::size_t>(x) * 3;
    }
    int width_, height_, stride_;
    std::vector<std::uint8_t> bytes_;
};

// Pixels of `points` at 96 dpi, rounded half to even, at least 1.
inline int PixelsAt96Dpi(double points) {
    const double px = std::nearbyint(points / 72.0 * 96.0);
    return px < 1 ? 1 : static_cast<int>(px);
}

// A fresh empty folder for one test, removed by the caller.
std::filesystem::path MakeTempDir();

} // namespace pagora::test

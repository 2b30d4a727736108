// Reading PDF files back in tests: qpdf's full check, the cross-reference
// table read through startxref, the creation date, and the PDF engine
// (MuPDF behind fpdf.h) counting, measuring and drawing pages.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pdfengine/fpdf.h"

namespace pagora::test {

// A temporary folder per test, named after it.
class TPdfTempDir {
public:
    TPdfTempDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("pagora-pdf-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TPdfTempDir() { std::filesystem::remove_all(path_); }
    TPdfTempDir(const TPdfTempDir&) = delete;
    TPdfTempDir& operator=(const TPdfTempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void WriteTextFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a shell command and returns its exit status and standard output
// (add " 2>&1" to the command for its errors too).
inline int RunCommand(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// qpdf's full check: syntax, cross-reference table and every stream's filters
// it can decode.
inline void ExpectQpdfAccepts(const std::filesystem::path& file) {
    std::string output;
    const int status = RunCommand("qpdf --check '" + file.string() + "' 2>&1", output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("No syntax or stream encoding errors"), std::string::npos) << output;
    EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
}

// The 14 digits of the CreationDate, or empty.
inline std::string CreationDigits(const std::string& pdf) {
    const std::size_t at = pdf.find("/CreationDate (D:");
    if (at == std::string::npos)
        return {};
    return pdf.substr(at + 17, 14);
}

// The file with its creation date replaced by zeros, for comparing two files
// written at different times.
inline std::string WithoutCreationDate(std::string pdf) {
    const std::size_t at = pdf.find("/CreationDate (D:");
    if (at != std::string::npos)
        pdf.replace(at + 17, 14, 14, '0');
    return pdf;
}

// Reads the cross-reference table through startxref and checks that every
// entry is 20 bytes and points at "N 0 obj"; returns the number of entries.
inline int ExpectConsistentXref(const std::string& pdf) {
    const std::size_t sx = pdf.rfind("startxref\n");
    EXPECT_NE(sx, std::string::npos);
    if (sx == std::string::npos)
        return 0;
    const std::size_t xref = std::stoul(pdf.substr(sx + 10));
    EXPECT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    std::istringstream in(pdf.substr(xref + 5, 40));
    int first = -1, count = -1;
    in >> first >> count;
    EXPECT_EQ(first, 0);
    const std::size_t entries = pdf.find('\n', xref + 5) + 1;
    EXPECT_EQ(pdf.substr(entries, 20), "0000000000 65535 f \n");
    for (int n = 1; n < count; ++n) {
        const std::string entry = pdf.substr(entries + 20 * static_cast<std::size_t>(n), 20);
        EXPECT_EQ(entry.substr(10), " 00000 n \n") << n;
        const std::size_t offset = std::stoul(entry.substr(0, 10));
        const std::string head = std::to_string(n) + " 0 obj\n";
        EXPECT_EQ(pdf.compare(offset, head.size(), head), 0) << "object " << n;
    }
    EXPECT_EQ(pdf.compare(entries + 20 * static_cast<std::size_t>(count), 8, "trailer\n"), 0);
    return count;
}

// A document opened by the PDF engine.
class TEnginePdf {
public:
    explicit TEnginePdf(const std::filesystem::path& file) {
        FPDF_InitLibrary();
        document_ = FPDF_LoadDocument(file.string().c_str(), "");
        EXPECT_NE(document_, 0u) << FPDF_GetLastErrorText();
    }
    ~TEnginePdf() {
        if (document_ != 0)
            FPDF_CloseDocument(document_);
    }
    TEnginePdf(const TEnginePdf&) = delete;
    TEnginePdf& operator=(const TEnginePdf&) = delete;

    bool Opened() const { return document_ != 0; }
    int PageCount() const { return document_ != 0 ? FPDF_GetPageCount(document_) : 0; }

    // Page `index` in points, width then height.
    std::pair<double, double> PageSize(int index) const {
        const FPDF_PAGE page = FPDF_LoadPage(document_, index);
        EXPECT_NE(page, 0u) << FPDF_GetLastErrorText();
        if (page == 0)
            return {0, 0};
        const std::pair<double, double> size{FPDF_GetPageWidth(page), FPDF_GetPageHeight(page)};
        FPDF_ClosePage(page);
        return size;
    }

    // Page `index` drawn at `width` x `height` pixels, as BGR rows.
    std::vector<std::uint8_t> Render(int index, int width, int height) const {
        const FPDF_PAGE page = FPDF_LoadPage(document_, index);
        EXPECT_NE(page, 0u) << FPDF_GetLastErrorText();
        if (page == 0)
            return {};
        std::vector<std::uint8_t> pixels(
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0xFF);
        FPDF_DC dc;
        dc.scan0 = pixels.data();
        dc.width = width;
        dc.height = height;
        dc.stride = width * 3;
        EXPECT_TRUE(FPDF_RenderPage(dc, page, 0, 0, width, height, 0, 0))
            << FPDF_GetLastErrorText();
        FPDF_ClosePage(page);
        return pixels;
    }

private:
    FPDF_DOCUMENT document_ = 0;
};

} // namespace pagora::test

// Hand-made PDF files for tests: just enough structure (objects, cross
// reference table, trailer) for any reader, byte for byte the same every time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace pagora::test {

// A PDF of the given objects, numbered from 1; object 1 is the catalog.
inline std::string BuildPdf(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A stream object: the dictionary's entries, the length and the data.
inline std::string PdfStream(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

// A PDF of pages without contents, one per element: the page dictionary's
// entries besides /Type and /Parent ("/MediaBox [0 0 612 792]").
inline std::string PagesPdf(const std::vector<std::string>& pageEntries) {
    std::vector<std::string> objects;
    std::string kids;
    for (std::size_t i = 0; i < pageEntries.size(); ++i)
        kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                      std::to_string(pageEntries.size()) + " >>");
    for (const std::string& entries : pageEntries)
        objects.push_back("<< /Type /Page /Parent 2 0 R " + entries + " >>");
    return BuildPdf(objects);
}

} // namespace pagora::test

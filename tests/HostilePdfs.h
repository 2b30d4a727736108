// Small PDFs whose page trees and boxes lie, loop or break, for the tests of
// every command that walks a document's pages. Each file is tiny; what it
// claims is not.
#pragma once

#include <string>
#include <vector>

#include "PdfBuilder.h"

namespace pagora::test {

struct THostilePdf {
    const char* Name;
    std::string Bytes;
};

// Objects 1 to 4 of every file: the catalog, the root of the page tree
// (`rootEntries` between << >>), a font and a content stream that writes a
// line of text. Pages and further nodes follow from object 5 on.
inline std::vector<std::string> HostileBase(const std::string& rootEntries) {
    return {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages " + rootEntries + " >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            PdfStream("", "BT /F1 12 Tf 10 40 Td (Hostile page) Tj ET")};
}

// A page of 200 x 100 points with the text line; `extra` adds entries or
// replaces the box (a later /MediaBox wins in MuPDF's reading).
inline std::string HostilePage(const std::string& parent = "2 0 R", const std::string& extra = {}) {
    return "<< /Type /Page /Parent " + parent +
           " /MediaBox [0 0 200 100] /Resources << /Font << /F1 3 0 R >> >> /Contents 4 0 R " +
           extra + " >>";
}

inline std::string HostileFile(std::vector<std::string> objects,
                               const std::vector<std::string>& more) {
    objects.insert(objects.end(), more.begin(), more.end());
    return BuildPdf(objects);
}

// Three pages (objects 5 to 7) under a root that claims `count`.
inline std::string ThreePagesClaiming(const std::string& count) {
    return HostileFile(HostileBase("/Kids [5 0 R 6 0 R 7 0 R] /Count " + count),
                       {HostilePage(), HostilePage(), HostilePage()});
}

// A tree of `levels` nodes (objects 6 on), each listing the next one twice,
// the last listing the page (object 5) twice: it claims 2^levels pages
// with a handful of objects.
inline std::string DoublingTree(int levels) {
    std::vector<std::string> more = {HostilePage("6 0 R")};
    for (int level = 0; level < levels; ++level) {
        const int self = 6 + level;
        const std::string kid = level + 1 < levels ? std::to_string(self + 1) + " 0 R" : "5 0 R";
        more.push_back("<< /Type /Pages /Parent " + std::to_string(level == 0 ? 2 : self - 1) +
                       " 0 R /Kids [" + kid + " " + kid + "] /Count " +
                       std::to_string(1LL << (levels - level)) + " >>");
    }
    return HostileFile(HostileBase("/Kids [6 0 R] /Count 2147483647"), more);
}

// Every hostile file, by what it does.
inline std::vector<THostilePdf> HostilePdfs() {
    return {
        {"claims 2147483647 pages over 3", ThreePagesClaiming("2147483647")},
        {"claims 100000 pages over 3", ThreePagesClaiming("100000")},
        {"claims 1 page over 3", ThreePagesClaiming("1")},
        {"claims a negative count over 3", ThreePagesClaiming("-5")},
        {"a kid loops back to the root beside a page",
         HostileFile(HostileBase("/Kids [5 0 R 2 0 R] /Count 5"), {HostilePage()})},
        {"a subtree loops back to the root",
         HostileFile(HostileBase("/Kids [7 0 R] /Count 10"),
                     {HostilePage("7 0 R"), HostilePage("7 0 R"),
                      "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 2 0 R 6 0 R] /Count 9 >>"})},
        {"the tree is only a loop", HostileFile(HostileBase("/Kids [2 0 R] /Count 3"), {})},
        {"reused nodes claim 2^30 pages", DoublingTree(30)},
        {"a missing page between two",
         HostileFile(HostileBase("/Kids [5 0 R 99 0 R 6 0 R] /Count 3"),
                     {HostilePage(), HostilePage()})},
        {"an empty media box", HostileFile(HostileBase("/Kids [5 0 R] /Count 1"),
                                           {HostilePage("2 0 R", "/CropBox [0 0 0 0]")})},
        {"a negative media box",
         HostileFile(HostileBase("/Kids [5 0 R] /Count 1"),
                     {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 -200 -100] /Resources << "
                      "/Font << /F1 3 0 R >> >> /Contents 4 0 R >>"})},
        {"a user unit of 0.00001", HostileFile(HostileBase("/Kids [5 0 R] /Count 1"),
                                               {HostilePage("2 0 R", "/UserUnit 0.00001")})},
        {"a user unit of 75000", HostileFile(HostileBase("/Kids [5 0 R] /Count 1"),
                                             {HostilePage("2 0 R", "/UserUnit 75000")})},
    };
}

} // namespace pagora::test

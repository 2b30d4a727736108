// Reading order of a page's text lines when the page is set in columns.
//
// MuPDF gives a page's lines in the order of its content stream, and a
// block of it may hold the lines of several columns sorted by height, so
// that neighbouring columns interleave line by line. ColumnOrder finds the
// columns by cutting the page where no line crosses (the XY cut): a vertical
// gap that runs through a region from top to bottom splits it into columns,
// read left to right; regions that no column gap runs through are split at
// horizontal gaps, read top to bottom, and neighbouring bands that share a
// column gap are read as one. The order changes only where that finds real
// columns: several columns of at least kMinColumnWidth each, with at least
// kMinColumnLines lines filling half the column, side by side. A
// page without such columns (a single column, a table with a narrow column
// of numbers, figures side by side with their labels, a lone page number
// beside a heading) keeps the order it came in. A region that no gap cuts
// through (columns and boxes set around each other like a pinwheel) is read
// block by block, where blocks of text hold most of its lines.
#pragma once

#include <cstddef>
#include <vector>

namespace pagora::pdfengine {

// A line's box in page units, y downward (y0 <= y1).
struct LineBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Narrowest white space between two columns, in points.
constexpr double kMinColumnGap = 7.0;
// Narrowest white space between two bands where no column has been found
// yet, in points: lines set solid touch or overlap, and rounding leaves
// hairline gaps between them that cut across columns. Inside a column any
// gap separates bands.
constexpr double kMinBandGap = 2.0;
// Fewest lines a column has.
constexpr std::size_t kMinColumnLines = 4;
// Narrowest column: an inch, and a sixth of the width of the columns together.
constexpr double kMinColumnWidth = 72.0;
constexpr double kMinColumnShare = 1.0 / 6.0;
// Share of a column's width that kMinColumnLines of its lines fill, or a
// width in points that is enough (for a column holding columns of its own).
constexpr double kMinFilledShare = 0.5;
constexpr double kFilledWidth = 100.0;
// Share of a region's lines that blocks of text hold before the region is
// read block by block (see the pinwheel layout in ReadingOrder.cpp).
constexpr double kMinPinwheelShare = 0.8;

// The order to read `lines` in: a permutation of 0..lines.size()-1, every
// line exactly once. The identity when the page has no columns.
std::vector<std::size_t> ColumnOrder(const std::vector<LineBox>& lines);

} // namespace pagora::pdfengine

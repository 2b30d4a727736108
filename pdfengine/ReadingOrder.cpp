#include "pdfengine/ReadingOrder.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace pagora::pdfengine {
namespace {

using Indexes = std::vector<std::size_t>;

// Gaps of the union of the intervals [lo(i), hi(i)] over `set`: the white
// space between covered stretches, as (start, end) pairs, left to right.
template <typename Lo, typename Hi>
std::vector<std::pair<double, double>> Gaps(const Indexes& set, Lo lo, Hi hi, double min_gap) {
    std::vector<std::pair<double, double>> spans;
    spans.reserve(set.size());
    for (std::size_t i : set)
        spans.emplace_back(lo(i), hi(i));
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<double, double>> gaps;
    if (spans.empty())
        return gaps;
    double reach = spans.front().second;
    for (std::size_t k = 1; k < spans.size(); ++k) {
        if (spans[k].first - reach > min_gap)
            gaps.emplace_back(reach, spans[k].first);
        reach = std::max(reach, spans[k].second);
    }
    return gaps;
}

class Orderer {
public:
    explicit Orderer(const std::vector<LineBox>& lines) : lines_(lines) {}

    // `set` in reading order; `set` comes in the original order.
    // `in_column` is set inside a column found before: its lines are read
    // top to bottom down to the hairline gaps between them.
    Indexes Order(const Indexes& set, int depth, bool in_column) {
        if (set.size() < 2 || depth > 64)
            return set;
        if (std::vector<Indexes> columns = Columns(set); !columns.empty()) {
            columns_found_ = true;
            Indexes result;
            for (const Indexes& column : columns) {
                const Indexes part = Order(column, depth + 1, true);
                result.insert(result.end(), part.begin(), part.end());
            }
            return result;
        }
        std::vector<Indexes> bands = Bands(set, in_column ? 0.0 : kMinBandGap);
        if (bands.size() < 2)
            return in_column ? set : Pinwheel(set, depth);
        Indexes result;
        for (const Indexes& band : bands) {
            const Indexes part = Order(band, depth + 1, in_column);
            result.insert(result.end(), part.begin(), part.end());
        }
        return result;
    }

    bool ColumnsFound() const { return columns_found_; }

private:
    struct Block {
        Indexes lines;
        double x0, y0, x1, y1;
    };

    // A region that no gap cuts through from side to side: columns and
    // boxes set around each other like the blades of a pinwheel (a box at
    // the top left over two columns, a third column beside it running down
    // past the box's foot, another box under the right columns). It is read
    // by blocks, runs of lines one under the other: a block comes before
    // the blocks under it that it overlaps sideways, and before the blocks
    // to its right that share some of its height. That applies only when
    // blocks that are columns of text hold most of the lines; a table (its
    // cells are narrow blocks) keeps its order.
    Indexes Pinwheel(const Indexes& set, int depth) {
        std::vector<Block> blocks = Blocks(set);
        if (blocks.size() < 2)
            return set;
        std::size_t inText = 0, textBlocks = 0;
        for (const Block& b : blocks) {
            if (IsTextColumn(b)) {
                inText += b.lines.size();
                ++textBlocks;
            }
        }
        if (textBlocks < 2 ||
            static_cast<double>(inText) < kMinPinwheelShare * static_cast<double>(set.size()))
            return set;
        const std::size_t n = blocks.size();
        std::vector<std::vector<std::size_t>> after(n);
        std::vector<std::size_t> before(n, 0);
        for (std::size_t a = 0; a < n; ++a) {
            for (std::size_t b = 0; b < n; ++b) {
                if (a != b && Precedes(blocks[a], blocks[b])) {
                    after[a].push_back(b);
                    ++before[b];
                }
            }
        }
        // The blocks free to come next, the highest first (then the leftmost).
        Indexes result;
        std::vector<bool> done(n, false);
        for (std::size_t placed = 0; placed < n; ++placed) {
            std::size_t next = n;
            for (std::size_t k = 0; k < n; ++k) {
                if (done[k] || before[k] != 0)
                    continue;
                if (next == n || blocks[k].y0 < blocks[next].y0 ||
                    (blocks[k].y0 == blocks[next].y0 && blocks[k].x0 < blocks[next].x0))
                    next = k;
            }
            if (next == n)
                return set; // the blocks go round in a circle: no order to trust
            done[next] = true;
            for (std::size_t b : after[next])
                --before[b];
            const Indexes part = Order(blocks[next].lines, depth + 1, true);
            result.insert(result.end(), part.begin(), part.end());
        }
        columns_found_ = true;
        return result;
    }

    static bool Precedes(const Block& a, const Block& b) {
        const bool sideways = a.x0 < b.x1 && b.x0 < a.x1;
        if (sideways)
            return a.y0 < b.y0 || (a.y0 == b.y0 && a.x0 < b.x0);
        return a.x1 <= b.x0 && a.y0 < b.y1 && b.y0 < a.y1;
    }

    // Lines joined into blocks where one overlaps the other sideways and
    // the white space between them is less than a line's height; each
    // block's lines in their original order.
    std::vector<Block> Blocks(const Indexes& set) const {
        std::vector<std::size_t> parent(set.size());
        std::iota(parent.begin(), parent.end(), std::size_t{0});
        auto root = [&](std::size_t i) {
            while (parent[i] != i)
                i = parent[i] = parent[parent[i]];
            return i;
        };
        for (std::size_t i = 0; i < set.size(); ++i) {
            const LineBox& a = lines_[set[i]];
            for (std::size_t j = i + 1; j < set.size(); ++j) {
                const LineBox& b = lines_[set[j]];
                if (!(a.x0 < b.x1 && b.x0 < a.x1))
                    continue;
                const double height = std::min(a.y1 - a.y0, b.y1 - b.y0);
                const double gap = std::max(a.y0, b.y0) - std::min(a.y1, b.y1);
                if (gap < height)
                    parent[root(i)] = root(j);
            }
        }
        std::vector<Block> blocks;
        std::vector<std::size_t> blockOf(set.size(), set.size());
        for (std::size_t i = 0; i < set.size(); ++i) {
            const std::size_t r = root(i);
            if (blockOf[r] == set.size()) {
                blockOf[r] = blocks.size();
                const LineBox& l = lines_[set[i]];
                blocks.push_back({{}, l.x0, l.y0, l.x1, l.y1});
            }
            Block& b = blocks[blockOf[r]];
            const LineBox& l = lines_[set[i]];
            b.lines.push_back(set[i]);
            b.x0 = std::min(b.x0, l.x0);
            b.y0 = std::min(b.y0, l.y0);
            b.x1 = std::max(b.x1, l.x1);
            b.y1 = std::max(b.y1, l.y1);
        }
        return blocks;
    }

    // A block wide enough for text, with enough lines that fill it.
    bool IsTextColumn(const Block& b) const {
        if (b.lines.size() < kMinColumnLines || b.x1 - b.x0 < kMinColumnWidth)
            return false;
        const double filled = std::min(kMinFilledShare * (b.x1 - b.x0), kFilledWidth);
        const auto full = std::count_if(b.lines.begin(), b.lines.end(), [&](std::size_t i) {
            return lines_[i].x1 - lines_[i].x0 >= filled;
        });
        return static_cast<std::size_t>(full) >= kMinColumnLines;
    }

    std::vector<std::pair<double, double>> XGaps(const Indexes& set) const {
        return Gaps(
            set, [&](std::size_t i) { return lines_[i].x0; },
            [&](std::size_t i) { return lines_[i].x1; }, kMinColumnGap);
    }

    // The columns of `set` when vertical gaps run through it from top to
    // bottom and every piece between them has enough width and enough lines
    // that fill it; otherwise none.
    std::vector<Indexes> Columns(const Indexes& set) const {
        const auto gaps = XGaps(set);
        if (gaps.empty())
            return {};
        std::vector<Indexes> columns(gaps.size() + 1);
        for (std::size_t i : set) {
            std::size_t column = 0;
            while (column < gaps.size() && lines_[i].x0 >= gaps[column].second)
                ++column;
            columns[column].push_back(i);
        }
        // A table's columns are often narrow (numbers, a row's index); text
        // columns are not.
        double left = lines_[set.front()].x0, right = lines_[set.front()].x1;
        for (std::size_t i : set) {
            left = std::min(left, lines_[i].x0);
            right = std::max(right, lines_[i].x1);
        }
        const double min_width = std::max(kMinColumnWidth, kMinColumnShare * (right - left));
        for (const Indexes& column : columns) {
            if (column.size() < kMinColumnLines)
                return {};
            double x0 = lines_[column.front()].x0, x1 = lines_[column.front()].x1;
            for (std::size_t i : column) {
                x0 = std::min(x0, lines_[i].x0);
                x1 = std::max(x1, lines_[i].x1);
            }
            if (x1 - x0 < min_width)
                return {};
            // A column of text has lines that fill at least half its width
            // (or a good part of it, where it holds columns of its own); a
            // figure with its labels has few.
            const double filled = std::min(kMinFilledShare * (x1 - x0), kFilledWidth);
            const auto full = std::count_if(column.begin(), column.end(), [&](std::size_t i) {
                return lines_[i].x1 - lines_[i].x0 >= filled;
            });
            if (static_cast<std::size_t>(full) < kMinColumnLines)
                return {};
        }
        return columns;
    }

    // Bands of `set` between horizontal gaps, top to bottom, neighbouring
    // bands joined where together they still have a vertical gap that each
    // has (a column running on past a gap that crosses all columns at once).
    std::vector<Indexes> Bands(const Indexes& set, double min_gap) const {
        const auto gaps = Gaps(
            set, [&](std::size_t i) { return lines_[i].y0; },
            [&](std::size_t i) { return lines_[i].y1; }, min_gap);
        if (gaps.empty())
            return {set};
        std::vector<Indexes> bands(gaps.size() + 1);
        for (std::size_t i : set) {
            std::size_t band = 0;
            while (band < gaps.size() && lines_[i].y0 >= gaps[band].second)
                ++band;
            bands[band].push_back(i);
        }
        std::vector<Indexes> joined;
        for (Indexes& band : bands) {
            if (!joined.empty() && !XGaps(joined.back()).empty() && !XGaps(band).empty()) {
                Indexes both = joined.back();
                both.insert(both.end(), band.begin(), band.end());
                if (!XGaps(both).empty()) {
                    joined.back() = std::move(both);
                    continue;
                }
            }
            joined.push_back(std::move(band));
        }
        // Each band keeps the lines' original order among themselves.
        for (Indexes& band : joined)
            std::sort(band.begin(), band.end());
        return joined;
    }

    const std::vector<LineBox>& lines_;
    bool columns_found_ = false;
};

} // namespace

std::vector<std::size_t> ColumnOrder(const std::vector<LineBox>& lines) {
    Indexes all(lines.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    Orderer orderer(lines);
    Indexes order = orderer.Order(all, 0, false);
    return orderer.ColumnsFound() ? order : all;
}

} // namespace pagora::pdfengine

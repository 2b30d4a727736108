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
            return set;
        Indexes result;
        for (const Indexes& band : bands) {
            const Indexes part = Order(band, depth + 1, in_column);
            result.insert(result.end(), part.begin(), part.end());
        }
        return result;
    }

    bool ColumnsFound() const { return columns_found_; }

private:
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

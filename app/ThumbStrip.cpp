/*
 * Keeps a vector of items, each a reduced picture and a line of text, and draws them as a vertical
 * list of equal-height cells in a scroll area, with the selected cell framed in red. Thumbnail
 * decodes a BMP stream into a TImageBuffer and reduces it, either with the local box filter or
 * with Qt's smooth scaling; SetItemImage then stores the result. Most mutators pass through
 * Changed, which recomputes the scroll range and repaints unless a BeginUpdate/EndUpdate bracket
 * is open. Painting, hit testing, scrolling into view and keyboard paging all work out cell
 * positions from the index, CellHeight and the scroll bar's value.
 */
#include "app/ThumbStrip.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include "app/ImageView.h"
#include "imaging/ImageBuffer.h"
#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"

namespace pagora {
namespace {

// Used three times per cell: above the picture, between the picture and the text, and below the
// text, which is why CellHeight adds 3 * kPad.
constexpr int kPad = 6;         // space around a cell's picture
constexpr int kSelectFrame = 2; // width of the red frame

// Reduces a 24-bit picture to width x height (each at most the picture's),
// every thumbnail pixel the average of the picture's pixels it covers: a
// box filter, reading each pixel once. The rows of one band are first added
// up column by column (a loop the compiler vectorizes), then the band's sums
// are added up across each box.
QImage ReduceByBoxes(const TImageBuffer& picture, int width, int height) {
    // If allocation fails, the image is null and is returned as it is; Thumbnail turns a null
    // result into EImageError.
    QImage out(width, height, QImage::Format_RGB32);
    if (out.isNull())
        return out;
    const std::int64_t sw = picture.Width();
    const std::int64_t sh = picture.Height();
    const std::size_t rowBytes = static_cast<std::size_t>(sw) * 3;
    // Holds width + 1 column boundaries, and box x covers source columns [left[x], left[x+1]). For
    // example, 1200 columns into 90 give 0, 13, 26, 40 … 1200, so boxes are 13 or 14 wide. The
    // int64 sw keeps x * sw from overflowing int. Because width is at most sw, every box is at
    // least one column wide.
    std::vector<int> left(static_cast<std::size_t>(width) + 1);
    for (int x = 0; x <= width; ++x)
        left[static_cast<std::size_t>(x)] = static_cast<int>(x * sw / width);
    // A band is at most 65,535 rows, so a column sum stays below 2^32.
    std::vector<std::uint32_t> band(rowBytes);
    for (int y = 0; y < height; ++y) {
        // Row bands are split the same way: 800 rows into 60 give rows 0..12 for y = 0, because
        // bottom is 13 and is not included.
        const int top = static_cast<int>(y * sh / height);
        const int bottom = static_cast<int>((y + 1) * sh / height);
        // The sums build up across the band's rows, so they must be cleared for each output row.
        std::fill(band.begin(), band.end(), 0U);
        std::uint32_t* const sums = band.data();
        for (int sy = top; sy < bottom; ++sy) {
            const std::uint8_t* const row = picture.ScanLine(sy);
            for (std::size_t i = 0; i < rowBytes; ++i)
                sums[i] += row[i];
        }
        // Format_RGB32 stores each row as width 32-bit QRgb values, so the line can be written as
        // an array.
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int from = left[static_cast<std::size_t>(x)];
            const int to = left[static_cast<std::size_t>(x) + 1];
            std::uint64_t b = 0, g = 0, r = 0;
            for (int sx = from; sx < to; ++sx) {
                // Three sums per source pixel, in the order the buffer's bytes lie: blue, then
                // green, then red.
                const std::uint32_t* p = sums + static_cast<std::ptrdiff_t>(sx) * 3;
                b += p[0];
                g += p[1];
                r += p[2];
            }
            // The number of source pixels in the box, for example 13 rows x 13 columns = 169. It
            // is never 0, because each band and each box spans at least one row and one column.
            const std::uint64_t count =
                static_cast<std::uint64_t>(bottom - top) * static_cast<std::uint64_t>(to - from);
            const auto mean = [count](std::uint64_t v) {
                // Adding half the count before dividing rounds to the nearest value. For example,
                // a sum of 250 over 4 pixels gives (250 + 2) / 4 = 63.
                return static_cast<int>((v + count / 2) / count);
            };
            line[x] = qRgb(mean(r), mean(g), mean(b));
        }
    }
    return out;
}

} // namespace

TThumbStrip::TThumbStrip(QWidget* parent) : QAbstractScrollArea(parent) {
    // Only vertical scrolling: the strip is a single column of cells as wide as the viewport.
    // StrongFocus lets both clicks and Tab give the strip the keyboard focus that keyPressEvent
    // needs.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
}

QSize TThumbStrip::sizeHint() const {
    return {129, 400};
}

TThumbStrip::TItem& TThumbStrip::Item(int index) {
    // Both Item overloads go through this check, so the image and text getters and setters throw
    // std::out_of_range instead of reaching past items_.
    if (index < 0 || index >= ItemCount())
        throw std::out_of_range("thumbnail index " + std::to_string(index) + " out of range");
    return items_[static_cast<std::size_t>(index)];
}

const TThumbStrip::TItem& TThumbStrip::Item(int index) const {
    // The const_cast only lets the const overload share the range check; the non-const Item
    // changes nothing.
    return const_cast<TThumbStrip*>(this)->Item(index);
}

void TThumbStrip::Clear() {
    items_.clear();
    // No index remains valid after clearing, so the selection goes back to -1; Changed then
    // shrinks the scroll range to 0.
    selected_ = -1;
    Changed();
}

void TThumbStrip::BeginUpdate() {
    ++updateCount_;
}

void TThumbStrip::EndUpdate() {
    // An EndUpdate without a matching BeginUpdate is ignored, so the count never goes below 0.
    if (updateCount_ == 0)
        return;
    if (--updateCount_ == 0)
        Changed();
}

void TThumbStrip::Changed() {
    // While updates are held, both the scroll-range recalculation and the repaint wait for the
    // EndUpdate that closes the bracket.
    if (updateCount_ > 0)
        return;
    UpdateScrollBar();
    viewport()->update();
}

int TThumbStrip::AppendItem() {
    items_.push_back(TItem{});
    Changed();
    return ItemCount() - 1;
}

void TThumbStrip::SetItemImageFromStream(int index, TStream& stream) {
    // Checked first, so a bad index throws before any of the stream is consumed.
    static_cast<void>(Item(index)); // an index that is no item's, before the stream is read
    SetItemImage(index, Thumbnail(stream));
}

void TThumbStrip::SetItemImage(int index, QImage thumb) {
    Item(index).Thumb = std::move(thumb);
    Changed();
}

QImage TThumbStrip::Thumbnail(TStream& stream) {
    TImageBuffer buffer;
    TImageIO io(&buffer);
    // Runs on a local buffer only. An aborted load and an empty result are reported with the same
    // EImageError as a failed allocation.
    io.LoadBitmapStream(stream);
    if (io.Aborting() || buffer.IsEmpty())
        throw EImageError("内存不足,无法生成缩略图!");
    // Into the thumbnail box, aspect kept, at least one pixel each way.
    const double scale = std::min(static_cast<double>(ThumbWidth) / buffer.Width(),
                                  static_cast<double>(ThumbHeight) / buffer.Height());
    // The scale fits the picture into the box. For example, 1200 x 800 gives min(0.075, 0.15) =
    // 0.075, so 90 x 60; 30 x 40 gives 3, an enlargement to 90 x 120. max(1) keeps an extreme
    // shape such as 10000 x 10 from rounding to a height of 0.
    const QSize size(std::max(1, static_cast<int>(std::lround(buffer.Width() * scale))),
                     std::max(1, static_cast<int>(std::lround(buffer.Height() * scale))));
    QImage thumb;
    // The box filter needs at least one source pixel per output pixel, so it is used only when a
    // 24-bit picture shrinks or stays the same in both directions. Any enlargement goes to Qt.
    if (buffer.PixelFormat() == pf24RGB && size.width() <= buffer.Width() &&
        size.height() <= buffer.Height()) {
        thumb = ReduceByBoxes(buffer, size.width(), size.height());
    } else {
        // A picture smaller than the box (or not 24-bit): Qt's smooth scaling.
        const QImage picture = BufferToImage(buffer);
        if (!picture.isNull())
            thumb = picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // Catches a failed allocation in either branch, and a picture that BufferToImage could not
    // convert.
    if (thumb.isNull())
        throw EImageError("内存不足,无法生成缩略图!");
    return thumb;
}

void TThumbStrip::SetItemBottomText(int index, const QString& text) {
    Item(index).Text = text;
    Changed();
}

const QImage& TThumbStrip::ItemImage(int index) const {
    return Item(index).Thumb;
}

const QString& TThumbStrip::ItemBottomText(int index) const {
    return Item(index).Text;
}

void TThumbStrip::SetSelectedIndex(int index) {
    if (index < 0 || index >= ItemCount())
        return;
    selected_ = index;
    // Outside an update, this scrolls the item into view and repaints. Inside one, it only records
    // the index; the later Changed repaints but does not scroll.
    if (updateCount_ == 0) {
        EnsureVisible(index);
        viewport()->update();
    }
}

int TThumbStrip::CellHeight() const {
    // Picture, text line and three gaps: with a 16-pixel font, 120 + 18 + 16 = 154.
    return ThumbHeight + 3 * kPad + fontMetrics().height();
}

QRect TThumbStrip::ItemRect(int index) const {
    // Content y minus the scroll value. For example, item 3 at scroll 200 with 154-pixel cells
    // starts at 462 - 200 = 262.
    return {0, index * CellHeight() - verticalScrollBar()->value(), viewport()->width(),
            CellHeight()};
}

int TThumbStrip::ItemAt(const QPoint& point) const {
    if (point.x() < 0 || point.x() >= viewport()->width())
        return -1;
    // Inverse of ItemRect: viewport y 20 at scroll 300 is content y 320, which gives index 320 /
    // 154 = 2.
    const int y = point.y() + verticalScrollBar()->value();
    // Integer division truncates toward zero, so without this test a y of -1 to -153 would map to
    // item 0.
    if (y < 0)
        return -1;
    const int index = y / CellHeight();
    return index < ItemCount() ? index : -1;
}

void TThumbStrip::UpdateScrollBar() {
    // The range's upper end is the content height minus the viewport height, or 0 when all cells
    // fit. One single step scrolls a quarter of a cell.
    const int total = ItemCount() * CellHeight();
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(CellHeight() / 4);
    verticalScrollBar()->setRange(0, std::max(0, total - viewport()->height()));
}

void TThumbStrip::EnsureVisible(int index) {
    // The range is refreshed first because setValue is clamped to it. The bar then moves by the
    // least amount that shows the whole cell: top-aligned when the cell is above the view,
    // bottom-aligned when it is below.
    UpdateScrollBar();
    const int top = index * CellHeight();
    const int bottom = top + CellHeight();
    QScrollBar* bar = verticalScrollBar();
    if (top < bar->value())
        bar->setValue(top);
    else if (bottom > bar->value() + viewport()->height())
        bar->setValue(bottom - viewport()->height());
}

void TThumbStrip::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const int cell = CellHeight();
    // Only cells that meet the damaged rectangle are drawn. On an empty strip last is -1, so the
    // loop does not run.
    const int first = std::max(0, (event->rect().top() + verticalScrollBar()->value()) / cell);
    const int last =
        std::min(ItemCount() - 1, (event->rect().bottom() + verticalScrollBar()->value()) / cell);
    const QFontMetrics metrics = fontMetrics();
    for (int i = first; i <= last; ++i) {
        const TItem& item = items_[static_cast<std::size_t>(i)];
        const QRect r = ItemRect(i);
        const QRect box(r.left() + (r.width() - ThumbWidth) / 2, r.top() + kPad, ThumbWidth,
                        ThumbHeight);
        if (!item.Thumb.isNull()) {
            QRect pic(QPoint(0, 0), item.Thumb.size());
            // A picture smaller than the box, such as 90 x 60, is centred in it. The border
            // rectangle starts one pixel above and to the left so the frame surrounds the picture.
            pic.moveCenter(box.center());
            painter.drawImage(pic.topLeft(), item.Thumb);
            painter.setPen(Qt::black);
            painter.drawRect(pic.adjusted(-1, -1, 0, 0));
        }
        const QRect textRect(r.left() + 2, box.bottom() + kPad, r.width() - 4, metrics.height());
        painter.setPen(palette().color(QPalette::Text));
        // One line, not wrapped; cut with an ellipsis when too long.
        painter.drawText(textRect, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
                         metrics.elidedText(item.Text, Qt::ElideRight, textRect.width()));
        if (i == selected_) {
            QPen pen(Qt::red);
            pen.setWidth(kSelectFrame);
            pen.setJoinStyle(Qt::MiterJoin);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            // The rectangle is inset so the 2-pixel red pen stays inside the cell: half the pen
            // width vertically, and one pixel more horizontally.
            painter.drawRect(r.adjusted(kSelectFrame / 2 + 1, kSelectFrame / 2,
                                        -kSelectFrame / 2 - 1, -kSelectFrame / 2));
        }
    }
}

void TThumbStrip::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The scroll range depends on the viewport height, so it is recomputed after every resize.
    UpdateScrollBar();
}

void TThumbStrip::scrollContentsBy(int, int) {
    // Repaints the whole viewport instead of moving pixels, because paintEvent places each cell
    // from the scroll bar's current value.
    viewport()->update();
}

void TThumbStrip::UserSelect(int index) {
    // The only path that emits ImageSelect. A click below the last item yields -1 and does
    // nothing, but the event is still accepted.
    if (index < 0 || index >= ItemCount())
        return;
    SetSelectedIndex(index);
    emit ImageSelect(index);
}

void TThumbStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        UserSelect(ItemAt(event->position().toPoint()));
        event->accept();
        return;
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void TThumbStrip::keyPressEvent(QKeyEvent* event) {
    if (ItemCount() == 0) {
        // On an empty strip every key goes to the base class.
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    // The number of cells that fit whole in the viewport, at least 1: a 500-pixel viewport with
    // 154-pixel cells pages by 3.
    const int perPage = std::max(1, viewport()->height() / CellHeight());
    int target = selected_;
    switch (event->key()) {
    case Qt::Key_Up:
        target = selected_ - 1;
        break;
    case Qt::Key_Down:
        target = selected_ + 1;
        break;
    case Qt::Key_PageUp:
        target = selected_ - perPage;
        break;
    case Qt::Key_PageDown:
        target = selected_ + perPage;
        break;
    case Qt::Key_Home:
        target = 0;
        break;
    case Qt::Key_End:
        target = ItemCount() - 1;
        break;
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    // With no selection (-1), Down gives 0 and Up gives -2, which is clamped to 0, so both select
    // the first item. At either end the target equals selected_ and no signal is emitted.
    target = std::clamp(target, 0, ItemCount() - 1);
    if (target != selected_)
        UserSelect(target);
    event->accept();
}

} // namespace pagora

/*
 * Displays a TImageBuffer in a scroll area, with a context menu whose opening handlers can refuse.
 * Loading goes through io_: both its OnImageLoaded callback and LoadBitmapStream end in
 * BufferChanged, which rebuilds picture_ and the scroll ranges. zoom_, the scroll bar values and
 * Origin() together fix where picture_ lands in the viewport. ZoomAround, the fit methods,
 * dragging and the wheel change them and then call RequestRepaint for a throttled paint.
 * paintEvent draws only the visible part, reading the buffer's rows directly when they are stored
 * bottom-up.
 */
#include "app/ImageView.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include "imaging/ImageError.h"
#include "imaging/Stream.h"

namespace pagora {

// ---- TPopupMenu ------------------------------------------------------------

TPopupMenu::TPopupMenu(const QString& name, QWidget* parent) : QMenu(parent) {
    setObjectName(name);
}

bool TPopupMenu::PopupAt(const QPoint& globalPos) {
    bool cancel = false;
    // With direct connections the handlers have run when emit returns, so cancel holds their
    // answer here.
    emit Popup(&cancel);
    if (cancel)
        return false;
    popup(globalPos);
    return true;
}

// ---- conversion ------------------------------------------------------------

QImage BufferToImage(const TImageBuffer& buffer) {
    if (buffer.IsEmpty())
        return {};
    // Other formats are converted on a copy, so the caller's buffer keeps its format; the
    // recursive call then takes the 24-bit branch.
    if (buffer.PixelFormat() != pf24RGB) {
        TImageBuffer copy(buffer);
        try {
            copy.SetPixelFormat(pf24RGB);
        } catch (const EImageError&) {
            return {};
        }
        return BufferToImage(copy);
    }
    QImage image(buffer.Width(), buffer.Height(), QImage::Format_BGR888);
    if (image.isNull())
        return {};
    // Only width*3 pixel bytes per row are copied; any padding at the end of a row is left as it
    // is, since the two row lengths can differ.
    const std::size_t bytes = static_cast<std::size_t>(buffer.Width()) * 3;
    for (int y = 0; y < buffer.Height(); ++y)
        std::memcpy(image.scanLine(y), buffer.ScanLine(y), bytes);
    return image;
}

// ---- TImageView ------------------------------------------------------------

TImageView::TImageView(QWidget* parent) : QAbstractScrollArea(parent), io_(&buffer_) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setCursor(Qt::OpenHandCursor);
    QPalette pal = viewport()->palette();
    pal.setColor(QPalette::Window, QColor(0x80, 0x80, 0x80));
    viewport()->setPalette(pal);
    viewport()->setBackgroundRole(QPalette::Window);
    viewport()->setAutoFillBackground(true);
    // Loads done through IO() directly also refresh the view through this callback.
    io_.OnImageLoaded = [this](int, int) { BufferChanged(); };
    repaintTimer_ = new QTimer(this);
    repaintTimer_->setSingleShot(true);
    // This single-shot timer carries the paint that RequestRepaint puts off.
    connect(repaintTimer_, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
}

TImageView::~TImageView() {
    // picture_ and the other later members are destroyed before io_, so the callback is cleared
    // first and cannot reach them after their end.
    io_.OnImageLoaded = nullptr;
}

void TImageView::LoadBitmapStream(TStream& stream) {
    try {
        io_.LoadBitmapStream(stream);
    } catch (...) {
        BufferChanged();
        throw;
    }
    BufferChanged();
    // A new picture is shown from its top-left corner.
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
    // The load returned but was flagged as aborted: what the buffer holds is shown, then the error
    // is raised.
    if (io_.Aborting())
        throw EImageError("内存不足,无法显示图片!");
}

void TImageView::Clear() {
    buffer_.Clear();
    BufferChanged();
}

void TImageView::BufferChanged() {
    if (buffer_.PixelFormat() == pf24RGB) {
        // A view of the buffer's rows: the bottom row comes first in memory.
        picture_ = QImage(buffer_.Bits(), buffer_.Width(), buffer_.Height(),
                          static_cast<qsizetype>(buffer_.RowLen()), QImage::Format_BGR888);
        pictureBottomUp_ = true;
    } else {
        picture_ = BufferToImage(buffer_);
        pictureBottomUp_ = false;
    }
    UpdateScrollBars();
    RequestRepaint();
}

void TImageView::RequestRepaint() {
    // Pictures can arrive faster than a screen shows them (an all-pages
    // export loads one every few milliseconds): at most one paint per frame
    // of a 60 Hz screen, the last picture always painted.
    if (!lastPaint_.isValid() || lastPaint_.elapsed() >= kFrameMs) {
        viewport()->update();
        return;
    }
    if (!repaintTimer_->isActive())
        repaintTimer_->start(static_cast<int>(kFrameMs - lastPaint_.elapsed()));
}

QSizeF TImageView::ScaledSize(double zoom) const {
    if (picture_.isNull())
        return {0, 0};
    return {picture_.width() * zoom / 100.0, picture_.height() * zoom / 100.0};
}

QPointF TImageView::Origin() const {
    const QSizeF size = ScaledSize(zoom_);
    const QSize area = viewport()->size();
    // Smaller than the window along an axis, the picture is centred there: 200 px wide in a 600 px
    // viewport starts at x = 200. Larger, it is shifted by the scroll value.
    const double x = size.width() < area.width() ? (area.width() - size.width()) / 2.0
                                                 : -horizontalScrollBar()->value();
    const double y = size.height() < area.height() ? (area.height() - size.height()) / 2.0
                                                   : -verticalScrollBar()->value();
    return {x, y};
}

void TImageView::UpdateScrollBars() {
    const QSizeF size = ScaledSize(zoom_);
    const QSize area = viewport()->size();
    const int w = static_cast<int>(std::ceil(size.width()));
    const int h = static_cast<int>(std::ceil(size.height()));
    horizontalScrollBar()->setPageStep(area.width());
    horizontalScrollBar()->setSingleStep(20);
    // A range is the overflow of the scaled size: 1000 px at 150% is 1500 px, which scrolls 0..900
    // in a 600 px viewport. A picture that fits gets 0..0.
    horizontalScrollBar()->setRange(0, std::max(0, w - area.width()));
    verticalScrollBar()->setPageStep(area.height());
    verticalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setRange(0, std::max(0, h - area.height()));
}

void TImageView::SetZoom(double percent) {
    ZoomAround(percent, QPointF(viewport()->width() / 2.0, viewport()->height() / 2.0));
}

void TImageView::ZoomAround(double percent, QPointF anchor) {
    if (!std::isfinite(percent))
        return;
    percent = std::clamp(percent, kMinZoom, kMaxZoom);
    // The picture point under the anchor, in picture pixels.
    const QPointF origin = Origin();
    // Example at 100%, with origin (-100, 0) and anchor (300, 200): the point is (400, 200). At
    // 200% it moves to (800, 400), so the scroll values become (500, 200) and the point stays
    // under the anchor.
    const QPointF point = (anchor - origin) / (zoom_ / 100.0);
    zoom_ = percent;
    // The ranges must follow the new zoom before setValue, which clamps to them; a picture that
    // now fits gets 0 and Origin centres it instead.
    UpdateScrollBars();
    const QPointF moved = point * (zoom_ / 100.0);
    horizontalScrollBar()->setValue(static_cast<int>(std::lround(moved.x() - anchor.x())));
    verticalScrollBar()->setValue(static_cast<int>(std::lround(moved.y() - anchor.y())));
    RequestRepaint();
}

void TImageView::Fit() {
    if (picture_.isNull())
        return;
    // contentsRect includes the space of the scroll bars, which go away once the picture fits.
    // Example: 1600x900 in 800x600 gives min(50, 66.7) = 50%.
    const QSize area = contentsRect().size();
    const double zx = area.width() * 100.0 / picture_.width();
    const double zy = area.height() * 100.0 / picture_.height();
    SetZoom(std::min(zx, zy));
}

void TImageView::FitToWidth() {
    if (picture_.isNull())
        return;
    const QSize area = contentsRect().size();
    double zoom = area.width() * 100.0 / picture_.width();
    // If filling the width overflows the height, the vertical bar takes width from the viewport,
    // so the zoom is computed for the narrower area.
    if (picture_.height() * zoom / 100.0 > area.height()) // a vertical scroll bar will show
        zoom = (area.width() - verticalScrollBar()->sizeHint().width()) * 100.0 / picture_.width();
    SetZoom(zoom);
}

void TImageView::FitToHeight() {
    if (picture_.isNull())
        return;
    const QSize area = contentsRect().size();
    double zoom = area.height() * 100.0 / picture_.height();
    // The same as FitToWidth with the axes swapped: here the horizontal bar takes height.
    if (picture_.width() * zoom / 100.0 > area.width())
        zoom = (area.height() - horizontalScrollBar()->sizeHint().height()) * 100.0 /
               picture_.height();
    SetZoom(zoom);
}

bool TImageView::ShowPopupMenu(const QPoint& globalPos) {
    return popupMenu_ != nullptr && popupMenu_->PopupAt(globalPos);
}

void TImageView::paintEvent(QPaintEvent*) {
    // The timer is restarted even when nothing is drawn, so RequestRepaint throttles from every
    // paint.
    lastPaint_.start();
    if (picture_.isNull())
        return;
    QPainter painter(viewport());
    const double scale = zoom_ / 100.0;
    const QPointF origin = Origin();
    const QRectF target(origin, ScaledSize(zoom_));
    const QRectF visible = target.intersected(QRectF(viewport()->rect()));
    if (visible.isEmpty())
        return;
    // The part of the picture that falls into the window.
    QRectF source((visible.x() - origin.x()) / scale, (visible.y() - origin.y()) / scale,
                  visible.width() / scale, visible.height() / scale);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, zoom_ != 100.0);
    if (pictureBottomUp_ && zoom_ >= 100.0) {
        // Enlarged or at its size, the visible part is at most the window's:
        // its rows are turned top-down into a small picture of their own,
        // which draws faster than the whole picture through a mirroring
        // transform.
        const QRect part = source.toAlignedRect().intersected(QRect(QPoint(0, 0), picture_.size()));
        QImage rows(part.size(), QImage::Format_RGB32);
        if (rows.isNull())
            return;
        for (int y = 0; y < part.height(); ++y) {
            // Rows are read by picture row, and each pixel is 3 bytes in blue, green, red order,
            // hence from[2] as red.
            const std::uint8_t* from =
                buffer_.ScanLine(part.top() + y) + static_cast<std::ptrdiff_t>(part.left()) * 3;
            auto* to = reinterpret_cast<QRgb*>(rows.scanLine(y));
            for (int x = 0; x < part.width(); ++x, from += 3)
                to[x] = qRgb(from[2], from[1], from[0]);
        }
        // The target starts at the aligned rect's own corner, not at visible's, so rounding the
        // source does not shift the picture.
        painter.drawImage(
            QRectF(origin + QPointF(part.topLeft()) * scale, QSizeF(part.size()) * scale), rows);
        return;
    }
    if (pictureBottomUp_) {
        // Memory holds the rows upside down, so the source is mirrored: in a 1000-row picture,
        // rows 100..300 are read from 700..900. Flipping about visible's centre (y becomes top +
        // bottom - y) then puts them the right way up inside visible.
        source.moveTop(picture_.height() - source.bottom());
        painter.translate(0, visible.top() + visible.bottom());
        painter.scale(1, -1);
    }
    painter.drawImage(visible, picture_, source);
}

void TImageView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The page steps and ranges depend on the viewport's size.
    UpdateScrollBars();
}

void TImageView::scrollContentsBy(int, int) {
    // Origin reads the scroll values, so a throttled repaint is all a scroll needs.
    RequestRepaint();
}

void TImageView::wheelEvent(QWheelEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier) || picture_.isNull()) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    const int delta = event->angleDelta().y();
    // Wheel motion with no vertical part does nothing here.
    if (delta == 0)
        return;
    const bool in = delta > 0;
    // One step multiplies or divides by 1.25: 100% goes to 125% or to 80%. The signals carry the
    // clamped result.
    ZoomAround(in ? zoom_ * kWheelFactor : zoom_ / kWheelFactor, event->position());
    if (in)
        emit ZoomIn(zoom_);
    else
        emit ZoomOut(zoom_);
    event->accept();
}

void TImageView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        dragStart_ = event->position().toPoint();
        dragScroll_ = QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
        viewport()->setCursor(Qt::ClosedHandCursor);
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void TImageView::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) {
        const QPoint d = event->position().toPoint() - dragStart_;
        // The picture follows the mouse: moving right by 30 px lowers the horizontal value by 30,
        // and setValue clamps it to the range.
        horizontalScrollBar()->setValue(dragScroll_.x() - d.x());
        verticalScrollBar()->setValue(dragScroll_.y() - d.y());
    }
    QAbstractScrollArea::mouseMoveEvent(event);
}

void TImageView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragging_) {
        dragging_ = false;
        viewport()->setCursor(Qt::OpenHandCursor);
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void TImageView::contextMenuEvent(QContextMenuEvent* event) {
    // The event is accepted even without a menu, so it stops here.
    ShowPopupMenu(event->globalPos());
    event->accept();
}

} // namespace pagora

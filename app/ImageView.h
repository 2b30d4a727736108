// The zoomable viewer of the shown page, and its context menu.
#pragma once

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QPoint>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageIO.h"

namespace pagora {

class TStream;

// A context menu whose popup can be refused by the program.
class TPopupMenu : public QMenu {
    Q_OBJECT
public:
    TPopupMenu(const QString& name, QWidget* parent);

    // Raises Popup and opens the menu at `globalPos` unless a handler set the
    // cancel flag. Returns whether the menu opened.
    bool PopupAt(const QPoint& globalPos);

signals:
    // Before the menu opens; a handler sets *cancel to true to keep it shut.
    void Popup(bool* cancel);
};

// A copy of `buffer` as a 24-bit picture (empty for an empty buffer, or one
// whose pixel format cannot be turned into colours).
QImage BufferToImage(const TImageBuffer& buffer);

// Shows the picture of its image buffer at a zoom in percent, with scroll
// bars when it is larger than the window. The picture is drawn with bilinear
// (triangle) filtering when the zoom is not 100.
//
// The user zooms with Ctrl + mouse wheel (the point under the mouse stays in
// place) and moves the picture by dragging it. ZoomIn and ZoomOut are raised
// after such a zoom has been applied, with the new zoom.
class TImageView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr double kMinZoom = 0.1;
    static constexpr double kMaxZoom = 10000.0;
    // Factor of one wheel step.
    static constexpr double kWheelFactor = 1.25;

    explicit TImageView(QWidget* parent = nullptr);
    ~TImageView() override;

    TImageBuffer& Buffer() { return buffer_; }
    const TImageBuffer& Buffer() const { return buffer_; }
    // The input/output object of the buffer (loading, saving, parameters).
    TImageIO& IO() { return io_; }

    // Loads a BMP image from `stream` into the buffer through IO() and shows
    // it. Throws EImageError for a stream IO() cannot read, and when the
    // image does not fit in memory; the viewer then shows what the buffer
    // holds afterwards (the old picture, or nothing).
    void LoadBitmapStream(TStream& stream);

    // Blanks the picture (the zoom stays).
    void Clear();

    double Zoom() const { return zoom_; }
    // Brought into kMinZoom..kMaxZoom; a value that is not a finite number is
    // ignored. The point at the centre of the window stays there.
    void SetZoom(double percent);
    // The whole picture in the window.
    void Fit();
    // The picture's width (or height) fills the window's width (or height).
    void FitToWidth();
    void FitToHeight();

    void SetPopupMenu(TPopupMenu* menu) { popupMenu_ = menu; }
    TPopupMenu* PopupMenu() const { return popupMenu_; }
    // Opens the context menu at `globalPos`; false when there is none or it
    // was refused.
    bool ShowPopupMenu(const QPoint& globalPos);

signals:
    void ZoomIn(double zoom);
    void ZoomOut(double zoom);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // Makes the shown picture follow the buffer.
    void BufferChanged();
    // Asks for the viewport to be painted: at once when the last paint is
    // a frame (kFrameMs) ago, otherwise when that frame is over.
    void RequestRepaint();
    QSizeF ScaledSize(double zoom) const;
    // Top-left corner of the picture in viewport coordinates.
    QPointF Origin() const;
    void UpdateScrollBars();
    // Sets the zoom keeping the picture point under `anchor` (viewport
    // coordinates) in place.
    void ZoomAround(double percent, QPointF anchor);

    TImageBuffer buffer_;
    TImageIO io_;
    // The buffer's pixels as a picture: for a 24-bit buffer a view of its
    // rows (bottom-up, drawn mirrored), otherwise a converted copy.
    QImage picture_;
    bool pictureBottomUp_ = false;
    static constexpr qint64 kFrameMs = 16;
    QElapsedTimer lastPaint_;        // since the viewport was last painted
    QTimer* repaintTimer_ = nullptr; // the paint put off to the end of a frame
    double zoom_ = 100.0;
    TPopupMenu* popupMenu_ = nullptr;
    bool dragging_ = false;
    QPoint dragStart_;
    QPoint dragScroll_;
};

} // namespace pagora

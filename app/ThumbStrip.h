// The strip of page thumbnails at the left of the window.
#pragma once

#include <vector>

#include <QAbstractScrollArea>
#include <QImage>
#include <QString>

namespace pagora {

class TStream;

// A vertical list of items, each a reduced picture (at most ThumbWidth x
// ThumbHeight, aspect kept) with a line of text below it. Only the reduced
// picture is kept, never the picture it was made from. The selected item has
// a red frame, every picture a black border.
//
// The user selects an item with the mouse or the arrow keys; ImageSelect is
// raised then, and only then: selecting from the program raises nothing.
class TThumbStrip : public QAbstractScrollArea {
    Q_OBJECT
    // An integer free for the program (Save/RestoreWindowState read it as the
    // component's tag).
    Q_PROPERTY(int Tag READ Tag WRITE SetTag)
public:
    static constexpr int ThumbWidth = 90;
    static constexpr int ThumbHeight = 120;

    explicit TThumbStrip(QWidget* parent = nullptr);

    // Removes every item; nothing is selected afterwards.
    void Clear();
    // While BeginUpdate calls outnumber EndUpdate calls the strip does not
    // repaint; the EndUpdate that brings the count back to 0 repaints.
    void BeginUpdate();
    void EndUpdate();
    bool Updating() const { return updateCount_ > 0; }

    // Adds an empty item at the end; returns its index.
    int AppendItem();
    // Decodes a BMP image from `stream`'s current position and keeps the
    // reduced picture of it as item `index`'s picture. Throws EImageError for
    // a stream that holds no readable BMP image or one that does not fit in
    // memory, and std::out_of_range for an index that is not an item's.
    void SetItemImageFromStream(int index, TStream& stream);
    // The item's reduced picture as Thumbnail made it (on any thread).
    void SetItemImage(int index, QImage thumb);
    // The reduced picture of the BMP image in `stream`, as
    // SetItemImageFromStream shows it. Touches no strip, so any thread may
    // call it. Raises EImageError for a stream that cannot be read or a
    // picture that does not fit in memory.
    static QImage Thumbnail(TStream& stream);
    // The text drawn below item `index`'s picture; std::out_of_range for an
    // index that is not an item's.
    void SetItemBottomText(int index, const QString& text);

    int ItemCount() const { return static_cast<int>(items_.size()); }
    // std::out_of_range for an index that is not an item's.
    const QImage& ItemImage(int index) const;
    const QString& ItemBottomText(int index) const;

    // -1 when nothing is selected.
    int SelectedIndex() const { return selected_; }
    // Selects item `index` and scrolls it into view, without raising
    // ImageSelect. An index that is not an item's (as any index on an empty
    // strip) is ignored.
    void SetSelectedIndex(int index);

    int Tag() const { return tag_; }
    void SetTag(int tag) { tag_ = tag; }

    // Where item `index` lies in the viewport (for tests and hit testing).
    QRect ItemRect(int index) const;
    // The item at a viewport point; -1 for none.
    int ItemAt(const QPoint& point) const;

    QSize sizeHint() const override;

signals:
    // The user selected item `index`.
    void ImageSelect(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct TItem {
        QImage Thumb;
        QString Text;
    };

    int CellHeight() const;
    void Changed();
    void UpdateScrollBar();
    void EnsureVisible(int index);
    void UserSelect(int index);
    TItem& Item(int index);
    const TItem& Item(int index) const;

    std::vector<TItem> items_;
    int selected_ = -1;
    int tag_ = 0;
    int updateCount_ = 0;
};

} // namespace pagora

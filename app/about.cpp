/*
 * Builds the about dialog and the list of library versions it shows in a tooltip. The dialog has a
 * fixed size, and each child sits at a hand-set position rather than in a layout. The picture is
 * painted in code, and the exit button closes the dialog with result 1. showEvent re-centres the
 * dialog on its screen each time it is shown.
 */
#include "app/about.h"
#include "imaging/LibraryVersions.h"
#include "pagora/Version.h"
#include "pdfengine/fpdf.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>

namespace pagora {

// The first line is the PDF engine's version and the second is the runtime Qt version. After those
// comes one line for each pair from ImageLibraryVersions, in its order. Every line is indented two
// spaces and ends with a newline.
QString LibraryVersionsText() {
    QString text =
        QStringLiteral("  %1\n  Qt %2\n")
            .arg(QString::fromUtf8(FPDF_GetEngineVersion()), QString::fromUtf8(qVersion()));
    for (const auto& [library, version] : ImageLibraryVersions())
        text += QStringLiteral("  %1 %2\n")
                    .arg(QString::fromStdString(library), QString::fromStdString(version));
    return text;
}

Tf_about::Tf_about(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("f_about"));
    setWindowTitle(QStringLiteral("关于......"));
    // CustomizeWindowHint keeps only the buttons listed, so no maximize button appears on this
    // fixed-size window.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // There is no layout, so changing this size or any text means moving the children by hand. The
    // title and the button both end at x=406 (116+290, 326+80), 11 px inside the right edge.
    setFixedSize(417, 232);

    Picture = new QLabel(this);
    Picture->setObjectName(QStringLiteral("Picture"));
    Picture->setGeometry(16, 16, 88, 88);
    // The label is 88 px square, matching MakePicture(88), so the drawing is at scale 1.
    Picture->setPixmap(MakePicture(88));

    Title = new QLabel(QStringLiteral("澜维pagora/text转换器"), this);
    Title->setObjectName(QStringLiteral("Title"));
    QFont titleFont;
    titleFont.setFamilies(
        {QStringLiteral("隶书"), QStringLiteral("LiSu"), QStringLiteral("WenQuanYi Micro Hei")});
    titleFont.setPixelSize(21);
    Title->setFont(titleFont);
    QPalette red = Title->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    Title->setPalette(red);
    Title->setGeometry(116, 14, 290, 30);
    Title->setAlignment(Qt::AlignCenter);

    // PAGORA_VERSION is pasted into the literal, so it must expand to a plain narrow string
    // literal.
    Version = new QLabel(QStringLiteral("(Ver" PAGORA_VERSION " 2019-05-29)"), this);
    Version->setObjectName(QStringLiteral("Version"));
    QFont bold = font();
    bold.setBold(true);
    Version->setFont(bold);
    Version->setGeometry(116, 46, 290, 20);
    Version->setAlignment(Qt::AlignCenter);

    Disclaimer =
        new QLabel(QStringLiteral("本软件按\u201c现状\u201d提供,不附带任何明示或暗示的担保。"
                                  "转换所得的图片和文本,其内容的权利仍归原文档的权利人所有,"
                                  "请只转换您有权使用的文档。因使用本软件而造成的任何损失,"
                                  "作者不承担责任。"),
                   this);
    Disclaimer->setObjectName(QStringLiteral("Disclaimer"));
    Disclaimer->setWordWrap(true);
    Disclaimer->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Disclaimer->setGeometry(116, 74, 290, 100);

    auto* rule = new QFrame(this);
    rule->setObjectName(QStringLiteral("Bevel1"));
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    // The rule sits at y=182, between the disclaimer, which ends at 174, and the bottom row, which
    // starts at 194.
    rule->setGeometry(10, 182, 397, 2);

    Contact = new QLabel(QStringLiteral("Pagora · GNU AGPL v3 或更高版本"), this);
    Contact->setObjectName(QStringLiteral("Contact"));
    Contact->setGeometry(16, 196, 300, 24);
    Contact->setToolTip(QStringLiteral("AGPL-3.0-or-later\n") + LibraryVersionsText());

    btn_exit = new QPushButton(QStringLiteral("退出"), this);
    btn_exit->setObjectName(QStringLiteral("btn_exit"));
    btn_exit->setGeometry(326, 194, 80, 26);
    btn_exit->setDefault(true);
    // done(1) makes exec() return 1, which is the value of QDialog::Accepted.
    connect(btn_exit, &QPushButton::clicked, this, [this] { done(1); });
}

void Tf_about::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centred on the screen, not on the main window.
    if (const QScreen* s = screen() != nullptr ? screen() : QGuiApplication::primaryScreen()) {
        // frameGeometry includes the window frame, and move() positions the frame, so the centring
        // counts the frame too.
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
    }
}

QPixmap Tf_about::MakePicture(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawing coordinates are on an 88-unit grid. For example, size 176 gives s=2, and every shape
    // doubles.
    const double s = size / 88.0;
    p.scale(s, s);

    // A page with a folded corner...
    QPainterPath page;
    page.moveTo(14, 6);
    page.lineTo(52, 6);
    page.lineTo(66, 20);
    page.lineTo(66, 74);
    page.lineTo(14, 74);
    page.closeSubpath();
    p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.5));
    p.setBrush(Qt::white);
    p.drawPath(page);
    QPainterPath fold;
    // This path is open, but its fill still closes it into the shaded triangle of the folded
    // corner.
    fold.moveTo(52, 6);
    fold.lineTo(52, 20);
    fold.lineTo(66, 20);
    p.setBrush(QColor(0xDD, 0xDD, 0xDD));
    p.drawPath(fold);
    // ...with lines of text...
    p.setPen(QPen(QColor(0x90, 0x90, 0x90), 2));
    // This draws three lines, at y=28, 35 and 42; the next step, 49, is past 48.
    for (int y = 28; y <= 48; y += 7)
        p.drawLine(QPointF(21, y), QPointF(59, y));
    // ...turning into a picture: hills under a sun, in a red frame.
    const QRectF photo(40, 44, 42, 34);
    p.setPen(QPen(QColor(0xC0, 0x20, 0x20), 2));
    p.setBrush(QColor(0xE8, 0xF2, 0xFF));
    // The frame covers x 40–82 and y 44–78. It is drawn after the text lines, so it hides the
    // right end of the lowest line.
    p.drawRect(photo);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xF5, 0xB0, 0x20));
    p.drawEllipse(QPointF(72, 52), 4.5, 4.5);
    QPainterPath hills;
    // The hills run from x=41 to 81 with their base at y=77, one unit inside the frame on each
    // side.
    hills.moveTo(41, 77);
    hills.lineTo(53, 60);
    hills.lineTo(61, 69);
    hills.lineTo(67, 63);
    hills.lineTo(81, 77);
    hills.closeSubpath();
    p.setBrush(QColor(0x3A, 0x8A, 0x3A));
    p.drawPath(hills);
    return pixmap;
}

} // namespace pagora

// The about window: the program's name and version, a picture, a disclaimer.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace pagora {

// What the program runs on, a line each ("  MuPDF 1.21.1\n", "  Qt 6.4.2\n",
// then the image coding libraries), for --version and the about box.
QString LibraryVersionsText();

class Tf_about : public QDialog {
    Q_OBJECT
public:
    explicit Tf_about(QWidget* owner = nullptr);

    QLabel* Title = nullptr;   // "澜维pagora/text转换器"
    QLabel* Version = nullptr; // "(Ver1.54 2019-05-29)"
    QLabel* Picture = nullptr;
    QLabel* Disclaimer = nullptr;
    QLabel* Contact = nullptr;
    QPushButton* btn_exit = nullptr; // "退出": closes with result 1

    // The picture, drawn by the program.
    static QPixmap MakePicture(int size);

protected:
    void showEvent(QShowEvent* event) override;
};

} // namespace pagora

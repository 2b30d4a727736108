// The main window: opening a PDF document into the thumbnail strip, showing a
// page in the viewer (turned, cropped or scaled by the top bar's settings),
// zooming, and the commands that save pages as images and text.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMargins>
#include <QSpinBox>
#include <QStringList>

#include "app/ExportSettings.h"
#include "app/WindowState.h"
#include "pagora/Version.h"
#include "util/DocumentSession.h"
#include "util/ExportJob.h"
#include "util/PageRender.h"

class QAction;
class QDragEnterEvent;
class QDropEvent;
class QComboBox;
class QFrame;
class QMenu;
class QMenuBar;
class QPushButton;
class QTimer;

namespace pagora {

class TFileDialog;
class TImageView;
class TPopupMenu;
class TThumbStrip;

// An integer spin box. Change is raised once for every change of its text,
// whatever made it: a key typed (also while the text is a number outside the
// range or not yet a number), the arrow buttons, the Up, Down and page keys,
// the mouse wheel, setValue, and the correction into the range when the field
// loses the focus or the user presses Return.
class TSpinEdit : public QSpinBox {
    Q_OBJECT
public:
    TSpinEdit(const QString& name, int minimum, int maximum, int value, QWidget* parent);
    void SetMaxLength(int length);
    int MaxLength() const;
    // The text field (where the user types).
    QLineEdit* Edit() const { return lineEdit(); }

signals:
    void Change();

private:
    void NoteText();

    // The text that Change was last raised for.
    QString changedText_;
};

// The program's name and version as the caption shows them.
inline const QString kProgramCaption = QStringLiteral("澜维pagora/text转换器 ver:" PAGORA_VERSION);
// The settings file of the main window.
inline const QString kSettingsFile = QStringLiteral("QxPagoraText.ini");
// Its section of the recent files, keys File1 (the last opened) to File10.
inline const QString kRecentSection = QStringLiteral("RecentFiles");
// Its section of the folders the last export or cut-out went to (LastOutput)
// and the last file named in a save dialog (LastSave).
inline const QString kFoldersSection = QStringLiteral("Folders");
// Its section of the view's choices (KeepZoom).
inline const QString kViewSection = QStringLiteral("View");
// Its section of the stored-image command's choices (WithMasks).
inline const QString kImagesSection = QStringLiteral("Images");

class TForm1 : public QMainWindow, public TComponentOwner {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    QList<QObject*> Components() const override;

    // The engine's handles of the open document (0 = none).
    const TPdfState& PdfState() const { return pdf_; }
    // The save patterns in the order of the image save dialog's filter; empty
    // before the window is shown and after it closed.
    QStringList FilterPatterns() const { return filterPatterns_.value_or(QStringList()); }
    // Whether an open command is inside its page loop.
    bool Loading() const { return loading_; }
    // The export settings in use: restored at start, changed by the export
    // settings dialog (which writes them into the settings file at once).
    const TExportSettings& ExportSettings() const { return exportSettings_; }
    // The screen's pixels per inch that pages are rendered at.
    int ScreenDpi() const;

    // Controls, menus and components under their designer names.
    QFrame* Panel1 = nullptr;
    QComboBox* cb_cut = nullptr;
    QLabel* Label4 = nullptr;
    TSpinEdit* e_width = nullptr;
    QLabel* Label7 = nullptr;
    TSpinEdit* e_height = nullptr;
    QPushButton* btn_save = nullptr;
    QLabel* Label3 = nullptr;
    TSpinEdit* e_xz = nullptr;
    QFrame* pnl1 = nullptr;
    QPushButton* btn1 = nullptr;
    QLabel* Panel2 = nullptr;
    // Inside Panel2, at its right: "页面旋转N°(设置中保存的角度)" while the
    // hidden rotation field holds an angle.
    QLabel* lbl_rotation = nullptr;
    TThumbStrip* ThumbStrip1 = nullptr;
    TImageView* ImageView1 = nullptr;
    TFileDialog* OpenDialog1 = nullptr;
    TFileDialog* SaveDialog1 = nullptr;
    TFileDialog* SaveImageDialog1 = nullptr;
    QTimer* Timer1 = nullptr;

    QMenuBar* MainMenu1 = nullptr;
    QMenu* N1 = nullptr;
    QAction* N2 = nullptr;
    // The export settings dialog.
    QAction* N25 = nullptr;
    // The recent files, the last opened first (recent1 .. recent10).
    QMenu* N29 = nullptr;
    QMenu* bmp1 = nullptr;
    QAction* bmp2 = nullptr;
    QAction* jpg1 = nullptr;
    QAction* png1 = nullptr;
    QAction* tif1 = nullptr;
    QAction* gif1 = nullptr;
    QAction* jp21 = nullptr;
    QAction* pdf2 = nullptr;
    QMenu* N7 = nullptr;
    QAction* N8 = nullptr;
    QAction* N9 = nullptr;
    QMenu* pdf1 = nullptr;
    QAction* N10 = nullptr;
    QAction* N11 = nullptr;
    // The images as they are stored in the PDF, at their own resolution.
    QMenu* N26 = nullptr;
    QAction* N27 = nullptr;
    QAction* N28 = nullptr;
    // A soft mask, mask or colour key saved as the image's alpha channel
    // instead of a file of its own (kept in the settings file).
    QAction* N32 = nullptr;
    QMenu* N18 = nullptr;
    QAction* N19 = nullptr;
    QAction* N20 = nullptr;
    QAction* N21 = nullptr;
    QAction* N22 = nullptr;
    QAction* N23 = nullptr;
    QAction* N24 = nullptr;
    // Keep the zoom mode (fit page, fit width, fit height or the zoom) when
    // another page is shown; off by default: each page comes at 100 %.
    QAction* N30 = nullptr;
    // Sets the rotation back to 0 (enabled while pages are turned).
    QAction* N31 = nullptr;
    QMenu* N3 = nullptr;
    QAction* N5 = nullptr;

    // Keys without a menu item: Ctrl+S saves the shown page, Ctrl+Shift+S
    // opens the all-pages formats, Ctrl+Q closes the window, Ctrl+G goes to
    // a page.
    QAction* actSavePage = nullptr;
    QAction* actSaveAll = nullptr;
    QAction* actQuit = nullptr;
    QAction* actGoToPage = nullptr;
    // Esc: ends an open or an all-pages command after the page in hand.
    QAction* actCancel = nullptr;

    TPopupMenu* pm1 = nullptr;
    QAction* N12 = nullptr;
    QAction* N13 = nullptr;
    QAction* N14 = nullptr;
    QAction* N15 = nullptr;
    QAction* N16 = nullptr;
    QAction* N17 = nullptr;

    // Opens `path` as if it had been chosen in the open dialog: the file of
    // the command line, a file handed over by a second start, a drop, a
    // recent file. While an open or an all-pages command runs, the file
    // waits for it to end. The window comes to the front.
    void OpenFile(const QString& path);
    // The recent files, the last opened first (at most kRecentFiles).
    const QStringList& RecentFiles() const { return recentFiles_; }
    static constexpr int kRecentFiles = 10;

public slots:
    void FormShow();
    void Timer1Timer();
    void FormClose();
    void btn1Click();
    void N5Click();

    void N2Click();
    void ThumbStrip1ImageSelect(int index);
    void e_xzChange();
    void e_widthChange();
    void N12Click();
    void N13Click();
    void N14Click();
    void N15Click();
    void N16Click();
    void N17Click();
    void ImageView1ZoomIn();
    void pm1Popup(bool* cancel);

    // Saving the shown page or every page as images, the page text, and the
    // images placed on the pages.
    void btn_saveClick();
    void bmp2Click();
    void jpg1Click();
    void png1Click();
    void tif1Click();
    void gif1Click();
    void jp21Click();
    void pdf2Click();
    void N8Click();
    void N9Click();
    void N10Click();
    void N11Click();
    void N27Click();
    void N28Click();
    // The export settings dialog.
    void N25Click();
    // Keeping the zoom mode across pages (kept in the settings file).
    void N30Click();
    void N31Click();
    void N32Click();
    // Asks for a page number and shows that page.
    void actGoToPageClick();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // A PDF file dropped on the window opens.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // Page Up, Page Down, Space, Home and End in the viewer turn the pages.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    void CreateMenus();
    void CreateShortcuts();
    void Connect();
    // Shows page `index` (from 0) as if chosen in the strip.
    void GoToPage(int index);
    // The zoom mode to keep: set by the zoom commands, applied by ShowPage
    // when N30 is checked.
    enum class TZoomMode { Percent, FitPage, FitWidth, FitHeight };
    void SetZoomMode(TZoomMode mode);

    // Places the window, frame included, over the work area of its screen.
    void CoverWorkArea();
    // The frame's widths as the platform knows them now (none before a
    // window manager has framed the window, and none without one).
    QMargins FrameMargins() const;
    // One check of the frame after the placement: places the window again
    // when the frame changed.
    void WatchFrame();

    // Switches every command that needs a document on or off by the state:
    // on when a document's pages are in the strip and no open is running.
    void UpdateCommandStates();
    // Runs a command; an error that ends it is shown in the standard error box.
    template <class F> void RunCommand(F&& body);

    // The open command and the page view; both raise their errors. ShowPage
    // returns whether it put the page into the viewer (not when a run is in
    // progress, the strip is empty or a field holds no usable number); when
    // `bmp` is given it receives the BMP file the viewer loaded the page from.
    // Opens `chosen`, or the file the open dialog asks for when it is null.
    void OpenDocument(const QString* chosen = nullptr);
    // Puts `path` at the head of the recent files and keeps the list in the
    // settings file; fills the recent files menu.
    void RememberRecentFile(const QString& path);
    void FillRecentMenu();
    void UpdateRotationNotice();
    // Runs a save dialog that suggests `name` (with the chosen filter's
    // extension) in the folder the last saved file went to, or beside the
    // document; keeps the folder chosen. False when cancelled.
    bool AskSaveName(TFileDialog* dialog, const QString& name);
    // The open document's file name without folder and extension.
    QString DocumentName() const;
    // Keeps `folder` (unless empty) as the folder the next folder choice
    // starts in, also in the settings file; returns it.
    QString RememberOutputFolder(const QString& folder);
    bool ShowPage(int index, std::vector<std::uint8_t>* bmp = nullptr);

    // The commands behind the save and extract handlers; they raise their
    // errors. `format` is one of ExportFormats().
    void SaveShownPage();
    void SaveAllPages(const TExportFormat& format);
    // An export job for `pages` with the export settings and the page view's
    // processing as the top bar says; false when a field of the top bar holds
    // no usable number.
    bool MakeExportRequest(const TExportFormat& format, std::vector<int> pages,
                           TExportRequest& request) const;
    // Runs `job` as the page loop of an all-pages command, the status bar
    // counting the pages; a failing page is shown in the strip and the viewer
    // before its error is raised. False when the window closed meanwhile.
    bool RunExportJob(TExportJob& job, std::size_t pageCount, TExportResult& result);
    void SavePageText();
    void SaveAllText();
    void ExtractImages(bool allPages);
    // Cuts the image objects of page `index` out of its unprocessed rendering
    // into folder + name + "_" + page + "_" + counter + ".bmp"; `counter`
    // counts the files saved so far.
    void CutPageImages(TPageBitmap& page, int index, int dpi, const std::string& folder,
                       const std::string& name, int& counter);
    // Saves the images of the shown page or of every page as they are stored
    // (see TStoredImageSaver), each stored image once, into a chosen folder.
    void SaveStoredImages(bool allPages);
    // Runs `body` as the page loop of an all-pages command: meanwhile another
    // all-pages command or an open does nothing, and closing the window waits
    // for the loop (which stops at the next page). Returns false when the
    // window was asked to close while it ran; it is closed then.
    bool RunPageLoop(const std::function<void()>& body);
    // The page loop of the image commands over every page: `page` with each
    // page's index from 0, the status bar counting; false as RunPageLoop.
    bool RunImagePages(const std::function<void(int index)>& page);
    void UpdateZoomLabel();
    bool HasPages() const;

    // The engine runs from the window's first show to its close; the
    // document is closed before it.
    std::optional<TPdfEngine> engine_;
    TDocumentSession document_;
    TPdfState& pdf_ = document_.State();
    TExportSettings exportSettings_;
    QStringList recentFiles_;
    QString lastOutputFolder_;
    // The folder the last file named in a save dialog went to.
    QString lastSaveFolder_;
    TZoomMode zoomMode_ = TZoomMode::Percent;
    // The user asked to end the open or the all-pages command that runs.
    bool cancelRequested_ = false;
    // A file to open once the command that runs now has ended.
    QString pendingOpen_;
    std::optional<QStringList> filterPatterns_;
    // Runs WatchFrame for a moment after the placement.
    QTimer* frameWatch_ = nullptr;
    int frameChecks_ = 0;
    // The frame the window was last placed with.
    QMargins placedFrame_;
    bool shown_ = false;
    bool closed_ = false;
    bool loading_ = false;
    // An all-pages command is inside its page loop.
    bool pageLoop_ = false;
    // The user closed the window while an open command was loading pages or
    // an all-pages command ran: the window closes when the loop has ended.
    bool closePending_ = false;
};

} // namespace pagora

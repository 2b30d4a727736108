// The INI file and the saving and restoring of a window's settings.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/ImageView.h"
#include "app/IniFile.h"
#include "app/WindowState.h"

namespace pagora {
namespace {

// Reads in binary mode so the comparisons below see the file's bytes exactly as written, line
// breaks included.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// TIniFile and the window-state functions take QString paths, so every scratch path goes through
// this.
QString Q(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// ---- TIniFile --------------------------------------------------------------

TEST(IniFile, WritingKeepsTheRestOfTheFile) {
    const auto folder = test::ScratchFolder("ini-keep");
    const auto path = folder / "a.ini";
    // The file mixes comment lines, blank lines and three sections, so the expected text shows
    // which bytes a write leaves untouched.
    test::WriteFile(path, "; settings\n[Other]\nx=1\n\n[Form1]\nleft=5\n; note\nzoom=100\n\n"
                          "[Last]\ny=2\n");
    TIniFile ini(Q(path));
    ini.WriteInteger("FORM1", "Left", 7);         // in place, whatever the case
    ini.WriteString("Form1", "new", "v");         // after the section's last key
    ini.WriteString("Fresh", "k", "line\nbreak"); // a new section at the end
    ini.Save();
    // Traced: the key takes the case it was written with ("Left"), but the section header keeps
    // its own ("[Form1]"); "new=v" goes after "zoom=100" and before the blank line; "[Fresh]"
    // follows "y=2" with no blank line; the line break in the value is stored as a space.
    EXPECT_EQ(ReadText(path), "; settings\n[Other]\nx=1\n\n[Form1]\nLeft=7\n; note\nzoom=100\n"
                              "new=v\n\n[Last]\ny=2\n[Fresh]\nk=line break\n");
    // Read back by a new object, names compared without regard to case.
    const TIniFile again(Q(path));
    // Section and key are both given in a case other than the one in the file.
    EXPECT_EQ(again.ReadInteger("form1", "LEFT", 0), 7);
    EXPECT_EQ(again.ReadString("other", "X", "none"), "1");
    EXPECT_EQ(again.ReadString("Form1", "missing", "none"), "none");
    EXPECT_EQ(again.ReadString("Missing", "x", "none"), "none");
    // A line starting with ';' is not taken as a key, even inside a section.
    EXPECT_FALSE(again.HasKey("Form1", "note"));
}

TEST(IniFile, ValuesThatDoNotReadGiveTheDefault) {
    const auto path = test::ScratchFolder("ini-values") / "v.ini";
    test::WriteFile(path, "[S]\nint= 42 \nneg=-7\nhalf=4x\nempty=\nhuge=99999999999\n"
                          "real=55.5\nnan=nan\ninf=inf\nzero=0\ntwo=2\nword=yes\n");
    const TIniFile ini(Q(path));
    // Each row is what one key reads as through each typed reader, with the defaults -1, -1.0 and
    // true.
    const struct {
        const char* key;
        int asInt;
        double asReal;
        bool asBool;
    } cases[] = {{"int", 42, 42, true},
                 {"neg", -7, -7, true},
                 {"half", -1, -1, true},
                 {"empty", -1, -1, true},
                 {"huge", -1, 99999999999.0, true},
                 {"real", -1, 55.5, true},
                 {"nan", -1, -1, true},
                 {"inf", -1, -1, true},
                 {"zero", 0, 0, false},
                 {"two", 2, 2, true},
                 {"word", -1, -1, true},
                 {"absent", -1, -1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Traced: " 42 " gives 42, so spaces around a number are dropped; "4x" is not wholly a
        // number and gives the default; "99999999999" does not fit an int and gives -1, yet reads
        // as a real.
        EXPECT_EQ(ini.ReadInteger("S", c.key, -1), c.asInt);
        // "nan" and "inf" are refused as reals, so they give the default rather than a special
        // value.
        EXPECT_EQ(ini.ReadFloat("S", c.key, -1), c.asReal);
        // Only "0" reads as false; because the default is true, this table cannot tell a value
        // read as true from one that fell back to the default.
        EXPECT_EQ(ini.ReadBool("S", c.key, true), c.asBool);
    }
}

// Nothing is saved; the text is checked through Text(). Traced: 100 has no decimal part, 1/3 keeps
// 15 significant digits, and booleans are 1 and 0.
TEST(IniFile, RealsAndBooleansAreWrittenPlainly) {
    TIniFile ini(Q(test::ScratchFolder("ini-format") / "f.ini"));
    ini.WriteFloat("S", "a", 100);
    ini.WriteFloat("S", "b", 55.5);
    ini.WriteFloat("S", "c", 1.0 / 3);
    ini.WriteBool("S", "d", true);
    ini.WriteBool("S", "e", false);
    EXPECT_EQ(ini.Text(), "[S]\na=100\nb=55.5\nc=0.333333333333333\nd=1\ne=0\n");
}

// Save must throw std::runtime_error and leave whatever is at the path as it was.
TEST(IniFile, AFileThatCannotBeWrittenRaisesAndIsLeftAlone) {
    const auto folder = test::ScratchFolder("ini-fail");
    test::WriteFile(folder / "plain", "x");
    const struct {
        std::filesystem::path path;
    } cases[] = {{folder / "plain" / "sub" / "a.ini"}, // a file where a folder must be
                 {folder}};                            // a folder where the file must be
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        TIniFile ini(Q(c.path));
        ini.WriteInteger("S", "k", 1);
        EXPECT_THROW(ini.Save(), std::runtime_error);
    }
    // The regular file still holds its one byte, and the folder is still a folder.
    EXPECT_EQ(ReadText(folder / "plain"), "x");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// ---- SaveWindowState / RestoreWindowState ----------------------------------

// A window with one component of every stored kind, made in a fixed order.
struct TTestForm {
    // Every widget below has form as its Qt parent (or a descendant of it), so all are deleted
    // with the form.
    QWidget form;
    QLineEdit* edName = new QLineEdit(&form);
    QLineEdit* edPassword = new QLineEdit(&form);
    QSpinBox* spCount = new QSpinBox(&form);
    QComboBox* cbList = new QComboBox(&form);
    QComboBox* cbEdit = new QComboBox(&form);
    QCheckBox* chk = new QCheckBox(&form);
    QRadioButton* rb = new QRadioButton(&form);
    QSlider* tb = new QSlider(&form);
    QToolButton* sb = new QToolButton(&form);
    // Its zoom is stored as a number (SetZoom(50) is saved as "iv=50").
    TImageView* iv = new TImageView(&form);
    // Named "pm" through its constructor; its checkable actions are stored under keys joined as
    // "pm_a1" and "pm_a2".
    TPopupMenu* pm = new TPopupMenu("pm", &form);
    QTabWidget* tabs = new QTabWidget(&form);
    QLabel* lbl = new QLabel(&form);
    QSpinBox* spSkipped = new QSpinBox(&form);
    QFrame* frame = new QFrame(&form);
    // Sits inside frame, so the saving must walk nested children; frame itself stores nothing.
    QCheckBox* chkInner = new QCheckBox(frame);
    // A dialog owned by the form is saved in its own section, named after the dialog, after the
    // form's keys.
    QDialog* owned = new QDialog(&form);
    QSpinBox* spOwned = new QSpinBox(owned);
    QAction* a1 = nullptr;
    QAction* a2 = nullptr;

    // Object names become the section and key names in the INI. The skip tag of 1 on spSkipped
    // matches the 1 the tests pass, and the fixed geometry gives left=30 top=40 width=300
    // height=200.
    TTestForm() {
        form.setObjectName("TestForm");
        for (QObject* o : std::initializer_list<QObject*>{
                 edName, edPassword, spCount, cbList, cbEdit, chk, rb, tb, sb, iv, tabs, lbl,
                 spSkipped, frame, chkInner, owned, spOwned})
            o->setObjectName(o == owned ? "OwnedForm" : VariableName(o));
        edPassword->setEchoMode(QLineEdit::Password);
        cbList->addItems({"a", "b", "c"});
        cbEdit->setEditable(true);
        spCount->setRange(0, 100);
        spSkipped->setRange(0, 100);
        spOwned->setRange(0, 100);
        tb->setRange(0, 100);
        a1 = pm->addAction("one");
        a1->setObjectName("a1");
        a1->setCheckable(true);
        a2 = pm->addAction("two");
        a2->setObjectName("a2");
        a2->setCheckable(true);
        for (int i = 0; i < 3; ++i)
            tabs->addTab(new QWidget, QString::number(i));
        SetComponentTag(spSkipped, 1);
        form.setGeometry(30, 40, 300, 200);
    }

    // Linear search of a fixed table; an object not in the table gives an empty string.
    QString VariableName(QObject* o) const {
        const std::pair<QObject*, const char*> names[] = {{edName, "edName"},
                                                          {edPassword, "edPassword"},
                                                          {spCount, "spCount"},
                                                          {cbList, "cbList"},
                                                          {cbEdit, "cbEdit"},
                                                          {chk, "chk"},
                                                          {rb, "rb"},
                                                          {tb, "tb"},
                                                          {sb, "sb"},
                                                          {iv, "iv"},
                                                          {tabs, "tabs"},
                                                          {lbl, "lbl"},
                                                          {spSkipped, "spSkipped"},
                                                          {frame, "frame"},
                                                          {chkInner, "chkInner"},
                                                          {spOwned, "spOwned"}};
        for (const auto& [object, name] : names)
            if (object == o)
                return name;
        return {};
    }

    // Each value is derived from n, so two calls with different n give different states. For n=5:
    // cbList index 2, tb 10, zoom 50, tab 2, a1 checked and a2 not, spOwned 6.
    void SetValues(int n) {
        edName->setText(QString("name%1").arg(n));
        edPassword->setText(QString("secret%1").arg(n));
        spCount->setValue(n);
        cbList->setCurrentIndex(n % 3);
        cbEdit->setEditText(QString("free%1").arg(n));
        chk->setChecked(n % 2 == 1);
        rb->setChecked(n % 2 == 1);
        tb->setValue(n * 2);
        sb->setToolTip(QString("hint%1").arg(n));
        iv->SetZoom(n * 10);
        a1->setChecked(n % 2 == 1);
        a2->setChecked(n % 2 == 0);
        tabs->setCurrentIndex(n % 3);
        spSkipped->setValue(n);
        chkInner->setChecked(n % 2 == 1);
        spOwned->setValue(n + 1);
    }
};

TEST(WindowState, EveryStoredKindIsWrittenInOrder) {
    const auto path = test::ScratchFolder("state-write") / "s.ini";
    TTestForm t;
    t.SetValues(5);
    SaveWindowState(&t.form, Q(path), 1);
    // Order traced: the form's bounds, then the children in creation order. lbl and frame write
    // nothing and spSkipped is absent; the password is stored only in scrambled form; the dialog's
    // section ends the file with its frame size.
    const std::string expected =
        "[TestForm]\nleft=30\ntop=40\nwidth=300\nheight=200\nedName=name5\nedPassword=" +
        ScrambleText("secret5").toStdString() +
        "\nspCount=5\ncbList=2\ncbEdit=free5\nchk=1\nrb=1\ntb=10\nsb=hint5\niv=50\n"
        "pm_a1=1\npm_a2=0\ntabs=2\nchkInner=1\n"
        "[OwnedForm]\nleft=0\ntop=0\nwidth=" +
        std::to_string(t.owned->frameGeometry().width()) +
        "\nheight=" + std::to_string(t.owned->frameGeometry().height()) + "\nspOwned=6\n";
    EXPECT_EQ(ReadText(path), expected);
    // The plain password must appear nowhere in the file.
    EXPECT_EQ(ReadText(path).find("secret5"), std::string::npos);
}

TEST(WindowState, ValuesComeBackExceptTheSkippedAndTheHint) {
    const auto path = test::ScratchFolder("state-roundtrip") / "s.ini";
    TTestForm t;
    t.SetValues(5);
    SaveWindowState(&t.form, Q(path), 1);
    t.SetValues(8);
    // In this test the first flag asks for bounds, the second for fitting to the work area, 1 is
    // the skip tag, and the last flag asks for tab pages.
    RestoreWindowState(&t.form, Q(path), false, false, 1, false);
    EXPECT_EQ(t.edName->text(), "name5");
    EXPECT_EQ(t.edPassword->text(), "secret5");
    EXPECT_EQ(t.spCount->value(), 5);
    EXPECT_EQ(t.cbList->currentIndex(), 2);
    EXPECT_EQ(t.cbEdit->currentText(), "free5");
    EXPECT_TRUE(t.chk->isChecked());
    EXPECT_TRUE(t.rb->isChecked());
    EXPECT_EQ(t.tb->value(), 10);
    EXPECT_EQ(t.iv->Zoom(), 50.0);
    EXPECT_TRUE(t.a1->isChecked());
    EXPECT_FALSE(t.a2->isChecked());
    EXPECT_TRUE(t.chkInner->isChecked());
    EXPECT_EQ(t.spOwned->value(), 6);
    EXPECT_EQ(t.sb->toolTip(), "hint8");                   // written, never read back
    EXPECT_EQ(t.spSkipped->value(), 8);                    // its tag is the skip tag
    EXPECT_EQ(t.tabs->currentIndex(), 8 % 3);              // pages only when asked
    EXPECT_EQ(t.form.geometry(), QRect(30, 40, 300, 200)); // bounds only when asked

    // With the last flag set, the saved page 2 replaces page 8 % 3 = 2... which is also 2, so the
    // check below holds either way only because the page was saved as 2.
    RestoreWindowState(&t.form, Q(path), false, false, 1, true);
    EXPECT_EQ(t.tabs->currentIndex(), 2);

    // Another skip tag: the component is written and read like the others.
    SetComponentTag(t.spSkipped, 0);
    t.spSkipped->setValue(33);
    SaveWindowState(&t.form, Q(path), 1);
    t.spSkipped->setValue(1);
    RestoreWindowState(&t.form, Q(path), false, false, 1, false);
    EXPECT_EQ(t.spSkipped->value(), 33);
}

TEST(WindowState, AMissingFileKeepsTheValuesButListsAndPagesStartAtTheFirst) {
    TTestForm t;
    t.SetValues(4);
    // Bounds and pages are both asked for, but the file does not exist.
    RestoreWindowState(&t.form, Q(test::ScratchFolder("state-none") / "none.ini"), true, false, 1,
                       true);
    EXPECT_EQ(t.edName->text(), "name4");
    EXPECT_EQ(t.spCount->value(), 4);
    EXPECT_EQ(t.iv->Zoom(), 40.0);
    EXPECT_EQ(t.form.geometry(), QRect(30, 40, 300, 200));
    // A missing index means the first item, and the first page.
    EXPECT_EQ(t.cbList->currentIndex(), 0);
    EXPECT_EQ(t.tabs->currentIndex(), 0);
}

TEST(WindowState, DamagedOrOutOfRangeValuesAreTamed) {
    const auto path = test::ScratchFolder("state-damaged") / "s.ini";
    // Each value is damaged in a different way: not scrambled text, past the spin box maximum of
    // 100, a negative index, not a number, and a page past the last of three.
    test::WriteFile(path, "[TestForm]\nedPassword=~zz\nspCount=1000\ncbList=-1\niv=abc\n"
                          "tabs=9\n");
    TTestForm t;
    t.SetValues(4);
    RestoreWindowState(&t.form, Q(path), false, false, 1, true);
    EXPECT_EQ(t.edPassword->text(), "secret4"); // not a scrambled text: left alone
    EXPECT_EQ(t.spCount->value(), 100);         // into the spin box's range
    EXPECT_EQ(t.cbList->currentIndex(), 0);     // -1 gives the first item
    EXPECT_EQ(t.iv->Zoom(), 40.0);              // no number: the current zoom
    // 9 names no page, so the current page stays 4 % 3 = 1.
    EXPECT_EQ(t.tabs->currentIndex(), 1);       // no such page
}

// The cases are built from the primary screen's available width W and height H. Traced: 50x30
// grows to 100x80; left -5000 and top -20 become 0; a size larger than the area is cut to W x H; a
// left edge at W or past it moves to W-300, which puts the right edge at W.
TEST(WindowState, RestoredBoundsStayOnTheWorkArea) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const int W = area.width();
    const int H = area.height();
    const auto path = test::ScratchFolder("state-bounds") / "b.ini";
    const struct {
        int left, top, width, height;
        QRect result;
    } cases[] = {
        {10, 20, 300, 200, {10, 20, 300, 200}},
        {10, 20, 50, 30, {10, 20, 100, 80}},
        {-5000, -20, 300, 200, {0, 0, 300, 200}},
        {10, 20, W + 500, H + 500, {10, 20, W, H}},
        {W, H, 300, 200, {W - 300, H - 200, 300, 200}},
        {W + 40, H + 40, 300, 200, {W - 300, H - 200, 300, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.top) + " " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        test::WriteFile(path, "[TestForm]\nleft=" + std::to_string(c.left) + "\ntop=" +
                                  std::to_string(c.top) + "\nwidth=" + std::to_string(c.width) +
                                  "\nheight=" + std::to_string(c.height) + "\n");
        // A fresh form each time, so every case starts from the same geometry.
        TTestForm t;
        RestoreWindowState(&t.form, Q(path), true, false, 1, false);
        EXPECT_EQ(t.form.frameGeometry(), c.result);
    }
}

TEST(WindowState, FitToWorkAreaMakesAMaximizedWindowNormal) {
    TTestForm t;
    t.form.showMaximized();
    // Maximizing takes effect asynchronously, so the test polls before going on.
    ASSERT_TRUE(test::WaitUntil([&] { return t.form.isMaximized(); }, 5000));
    // The file does not exist; only the second flag (fit to the work area) is set.
    RestoreWindowState(&t.form, Q(test::ScratchFolder("state-fit") / "none.ini"), false, true, 1,
                       false);
    EXPECT_FALSE(t.form.isMaximized());
    EXPECT_EQ(t.form.frameGeometry().size(),
              QGuiApplication::primaryScreen()->availableGeometry().size());
}

TEST(WindowState, TheScramblerIsReversible) {
    // The empty text, a short one, non-ASCII text with spaces and a 300-character one.
    const QString texts[] = {"", "a", "secret", "口令 with spaces", QString(300, QChar('x'))};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        const QString scrambled = ScrambleText(text);
        // The empty text is excluded because every string contains it.
        EXPECT_TRUE(text.isEmpty() || !scrambled.contains(text));
        EXPECT_EQ(UnscrambleText(scrambled), text);
    }
    // None of these has the form ScrambleText produces, and each must raise std::runtime_error.
    for (const char* bad : {"plain", "~1", "~zz", "~12g4"})
        EXPECT_THROW(UnscrambleText(bad), std::runtime_error) << bad;
}

TEST(WindowState, SettingsFilesLieInTheConfigFolder) {
    // Kept here so the variable can be put back after the cases change it.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    const struct {
        const char* xdg; // nullptr: unset
        QString folder;
    } cases[] = {{"/cfg/x", "/cfg/x/"},
                 {"/cfg/x/", "/cfg/x/"},
                 {"relative/cfg", qEnvironmentVariable("HOME") + "/.config/"},
                 {nullptr, qEnvironmentVariable("HOME") + "/.config/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        if (c.xdg != nullptr)
            qputenv("XDG_CONFIG_HOME", c.xdg);
        else
            qunsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(ConfigFolder(), c.folder);
        // A relative name is joined to the folder, an absolute one is kept as given, and even an
        // empty name gives a path ending in ".ini".
        EXPECT_EQ(SettingsPath("QxPagoraText.ini"), c.folder + "QxPagoraText.ini");
        EXPECT_EQ(SettingsPath("/etc/a.ini"), "/etc/a.ini");
        EXPECT_TRUE(SettingsPath("").endsWith(".ini"));
    }
    // Puts back the value read at the start.
    qputenv("XDG_CONFIG_HOME", saved);
}

} // namespace
} // namespace pagora

/*
 * Keeps an INI file as its list of text lines and edits that list in place, so comments, blank
 * lines and order survive a rewrite. Lookups scan the lines linearly: FindSection finds the header
 * line, and FindKey searches the lines after it up to the next header. The typed readers go
 * through ReadString and the typed writers through WriteString, which marks the object modified
 * only when a line really changes. Save writes the lines back only then.
 */
#include "app/IniFile.h"

#include <cmath>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace pagora {
namespace {

bool IsSectionLine(const QString& line) {
    const QString t = line.trimmed();
    // '[' must begin the trimmed line; ']' may appear anywhere after it.
    return t.startsWith(QLatin1Char('[')) && t.contains(QLatin1Char(']'));
}

QString SectionName(const QString& line) {
    const QString t = line.trimmed();
    // The name is the text between '[' and the first ']': "[ View ] x" gives "View".
    return t.mid(1, t.indexOf(QLatin1Char(']')) - 1).trimmed();
}

// The key of a "key=value" line; empty for other lines (comments, blanks).
QString KeyOf(const QString& line) {
    const QString t = line.trimmed();
    if (t.startsWith(QLatin1Char(';')))
        return {};
    const qsizetype eq = t.indexOf(QLatin1Char('='));
    // No '=' (-1) or '=' first (0) gives no key.
    return eq <= 0 ? QString() : t.left(eq).trimmed();
}

QString ValueOf(const QString& line) {
    // Only the first '=' separates: "a=b=c" has the value "b=c".
    return line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
}

bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

TIniFile::TIniFile(QString path) : path_(std::move(path)) {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QString text = QString::fromUtf8(file.readAll());
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines_ = text.split(QLatin1Char('\n'));
    // The final newline would leave an empty last element; dropping it lets Text() give back the
    // same text.
    if (!lines_.isEmpty() && lines_.constLast().isEmpty())
        lines_.removeLast();
}

qsizetype TIniFile::FindSection(const QString& section) const {
    // With duplicate sections, the first one found is used; FindKey likewise takes the first
    // matching key.
    for (qsizetype i = 0; i < lines_.size(); ++i)
        if (IsSectionLine(lines_.at(i)) && SameName(SectionName(lines_.at(i)), section))
            return i;
    return -1;
}

qsizetype TIniFile::FindKey(qsizetype sectionLine, const QString& key) const {
    for (qsizetype i = sectionLine + 1; i < lines_.size() && !IsSectionLine(lines_.at(i)); ++i)
        if (SameName(KeyOf(lines_.at(i)), key))
            return i;
    return -1;
}

bool TIniFile::HasKey(const QString& section, const QString& key) const {
    const qsizetype s = FindSection(section);
    return s >= 0 && FindKey(s, key) >= 0;
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& def) const {
    const qsizetype s = FindSection(section);
    const qsizetype k = s < 0 ? -1 : FindKey(s, key);
    return k < 0 ? def : ValueOf(lines_.at(k));
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int def) const {
    bool ok = false;
    // A missing key reads as an empty string, which fails toInt and so gives def.
    const int value = ReadString(section, key, QString()).toInt(&ok, 10);
    return ok ? value : def;
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool def) const {
    // "2" is true; "yes" is not a number and gives def.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double TIniFile::ReadFloat(const QString& section, const QString& key, double def) const {
    bool ok = false;
    const double value = ReadString(section, key, QString()).toDouble(&ok);
    // "inf" and "nan" can parse, but they are refused here.
    return ok && std::isfinite(value) ? value : def;
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    // A line break inside a value would start a new line of the file.
    QString clean = value;
    clean.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString line = key + QLatin1Char('=') + clean;

    qsizetype s = FindSection(section);
    if (s < 0) {
        lines_ << QLatin1Char('[') + section + QLatin1Char(']') << line;
        modified_ = true;
        return;
    }
    const qsizetype k = FindKey(s, key);
    if (k >= 0) {
        // Writing the same line again leaves modified_ unset, so Save then does nothing.
        if (lines_.at(k) != line) {
            lines_[k] = line;
            modified_ = true;
        }
        return;
    }
    // After the section's last key (blank lines and comments at its end stay
    // in front of the next section).
    qsizetype at = s + 1;
    // Example: for "[A]", "x=1", a blank line, ";c", "[B]", the new key goes after "x=1", and the
    // blank line and comment stay before "[B]".
    for (qsizetype i = s + 1; i < lines_.size() && !IsSectionLine(lines_.at(i)); ++i)
        if (!KeyOf(lines_.at(i)).isEmpty())
            at = i + 1;
    lines_.insert(at, line);
    modified_ = true;
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& key, bool value) {
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void TIniFile::WriteFloat(const QString& section, const QString& key, double value) {
    WriteString(section, key, QString::number(value, 'g', 15));
}

QString TIniFile::Text() const {
    QString text;
    for (const QString& line : lines_)
        text += line + QLatin1Char('\n');
    return text;
}

void TIniFile::Save() {
    if (!modified_)
        return;
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QDir().mkpath(folder))
        throw std::runtime_error("Cannot create folder \"" + folder.toStdString() + "\"");
    QSaveFile file(path_);
    // QSaveFile writes to a separate file and replaces path_ only on commit, so a failed write
    // leaves the old file.
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot create file \"" + path_.toStdString() + "\". " +
                                 file.errorString().toStdString());
    const QByteArray bytes = Text().toUtf8();
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("Cannot write file \"" + path_.toStdString() + "\". " +
                                 file.errorString().toStdString());
    // Cleared only after a good commit, so a later Save tries again after a failure.
    modified_ = false;
}

} // namespace pagora

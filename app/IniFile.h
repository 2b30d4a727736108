// A settings file in the INI form: "[section]" lines, each followed by its
// "key=value" lines.
//
// Section and key names are compared without regard to (ASCII) case. Values
// are read trimmed of blanks. Writing keeps every other line of the file as
// it was: a changed key is rewritten in its place, a new key goes after the
// last key of its section, a new section at the end of the file. The file is
// read when the object is made and written by Save(); nothing is written
// until then.
#pragma once

#include <QString>
#include <QStringList>

namespace pagora {

class TIniFile {
public:
    // Reads `path` (UTF-8); a missing or unreadable file gives an empty one.
    explicit TIniFile(QString path);

    const QString& Path() const { return path_; }

    bool HasKey(const QString& section, const QString& key) const;

    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    // Decimal integer (an optional sign, then digits; 32-bit); anything else
    // gives `def`.
    int ReadInteger(const QString& section, const QString& key, int def) const;
    // An integer: 0 is false, any other is true; anything else gives `def`.
    bool ReadBool(const QString& section, const QString& key, bool def) const;
    // A finite real with "." as decimal separator; anything else gives `def`.
    double ReadFloat(const QString& section, const QString& key, double def) const;

    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);
    // "1" or "0".
    void WriteBool(const QString& section, const QString& key, bool value);
    // Up to 15 significant digits, no trailing zeros: 100 gives "100".
    void WriteFloat(const QString& section, const QString& key, double value);

    // The file's text as it would be written.
    QString Text() const;

    // Writes the file when something was written since it was read (the folder
    // is created when missing). Throws std::runtime_error with the path and
    // the reason when the file cannot be written; the file on disk is then
    // unchanged.
    void Save();

private:
    // Index of the "[section]" line, -1 when missing.
    qsizetype FindSection(const QString& section) const;
    // Index of the key's line inside the section starting at `sectionLine`,
    // -1 when missing.
    qsizetype FindKey(qsizetype sectionLine, const QString& key) const;

    QString path_;
    QStringList lines_;
    bool modified_ = false;
};

} // namespace pagora

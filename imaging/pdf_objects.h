// The small PDF object model the PDF writer builds its files from (PDF 1.4,
// section 3.2): numbers, booleans, strings, names, arrays, dictionaries,
// streams and indirect references. Each object writes its own body; the
// writer adds the "N 0 obj" frame around indirect objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pagora {

class TStream;

// Writes the whole text; a stream that takes less notices it itself (the
// writer hands the objects a stream that records short writes).
void PdfWriteText(TStream& stream, const std::string& text);

// A number as PDF writes it: whole values without a fraction ("595", "-1"),
// others with "." and up to 15 significant digits, never in exponent form
// and never dependent on the locale. Values that are not finite give "0".
std::string FormatPdfNumber(double value);

// The body of a name: "/" then every byte, bytes outside "!".."~" and the
// bytes that would end or break a name ("#", "%", "(", ")", "/", "<", ">",
// "[", "]", "{", "}") as "#" and two uppercase hex digits.
std::string PdfNameBody(const std::string& name);

// The body of a text string; `text` is UTF-8. Pure ASCII text is a literal
// string, "(" text ")", with backspace, tab, line feed, form feed, carriage
// return, "(", ")" and "\" escaped as \b \t \n \f \r \( \) \\. Any other text
// is written as a UTF-16BE hex string: "<FEFF001B4742001B" (byte-order mark
// and the language escape for "GB") followed by four uppercase hex digits
// per UTF-16 unit and ">". Characters above U+FFFF become surrogate pairs;
// bytes that are not valid UTF-8 become U+FFFD.
std::string PdfStringBody(const std::string& text);

class TPdfObject {
public:
    TPdfObject() = default;
    virtual ~TPdfObject() = default;
    TPdfObject(const TPdfObject&) = delete;
    TPdfObject& operator=(const TPdfObject&) = delete;

    // Records the stream's current position in Position and writes the body.
    virtual void WriteTo(TStream& stream) = 0;

    // 0 until the object is numbered as an indirect object.
    std::int32_t ObjectNumber = 0;
    // Where the object was last written (stream position).
    std::int64_t Position = 0;
    // Set on objects that their owner (the document) keeps; the objects
    // containers hold are direct objects they own.
    bool Kept = false;
};

// "N G R"
class TPdfRefObject final : public TPdfObject {
public:
    TPdfRefObject(std::int32_t objectNumber, std::int32_t generation)
        : Number(objectNumber), Generation(generation) {}
    void WriteTo(TStream& stream) override;

    std::int32_t Number;
    std::int32_t Generation;
};

class TPdfNumericObject final : public TPdfObject {
public:
    explicit TPdfNumericObject(double value) : Value(value) {}
    void WriteTo(TStream& stream) override;

    double Value;
};

class TPdfBooleanObject final : public TPdfObject {
public:
    explicit TPdfBooleanObject(bool value) : Value(value) {}
    void WriteTo(TStream& stream) override;

    bool Value;
};

class TPdfStringObject final : public TPdfObject {
public:
    explicit TPdfStringObject(std::string text) : Text(std::move(text)) {}
    void WriteTo(TStream& stream) override;

    std::string Text; // UTF-8
};

class TPdfNameObject final : public TPdfObject {
public:
    explicit TPdfNameObject(std::string name) : Name(std::move(name)) {}
    void WriteTo(TStream& stream) override;

    std::string Name; // without the "/"
};

// "[" then each element's body and " ", then "]".
class TPdfArrayObject final : public TPdfObject {
public:
    void WriteTo(TStream& stream) override;
    void Add(std::unique_ptr<TPdfObject> object);
    std::size_t Count() const { return items_.size(); }
    TPdfObject& Item(std::size_t index) { return *items_.at(index); }

private:
    std::vector<std::unique_ptr<TPdfObject>> items_;
};

// "<< " then "/key value\n" per entry in insertion order, then ">>". Keys are
// written as given (the writer's keys are plain names).
class TPdfDictionaryObject final : public TPdfObject {
public:
    void WriteTo(TStream& stream) override;
    // Appends an entry; a key already present keeps its place and gets the
    // new value.
    void Add(const std::string& key, std::unique_ptr<TPdfObject> value);
    // Puts a new entry at `index` (at the end when past it).
    void Insert(std::size_t index, const std::string& key, std::unique_ptr<TPdfObject> value);
    // The value of `key`, or nullptr.
    TPdfObject* Find(const std::string& key) const;
    std::size_t Count() const { return entries_.size(); }
    const std::string& Key(std::size_t index) const { return entries_.at(index).first; }

private:
    std::vector<std::pair<std::string, std::unique_ptr<TPdfObject>>> entries_;
};

// The dictionary, "\nstream\n", the data, "\nendstream". The dictionary starts
// with Length = 0; writing sets Length to the data's size.
class TPdfStreamObject final : public TPdfObject {
public:
    TPdfStreamObject();
    void WriteTo(TStream& stream) override;

    TPdfDictionaryObject& Dictionary() { return dictionary_; }
    std::vector<std::uint8_t> Data;

private:
    TPdfDictionaryObject dictionary_;
};

// Small constructors for building dictionaries.
inline std::unique_ptr<TPdfObject> PdfName(std::string name) {
    return std::make_unique<TPdfNameObject>(std::move(name));
}
inline std::unique_ptr<TPdfObject> PdfNumber(double value) {
    return std::make_unique<TPdfNumericObject>(value);
}
inline std::unique_ptr<TPdfObject> PdfBoolean(bool value) {
    return std::make_unique<TPdfBooleanObject>(value);
}
inline std::unique_ptr<TPdfObject> PdfRef(const TPdfObject& indirect) {
    return std::make_unique<TPdfRefObject>(indirect.ObjectNumber, 0);
}
// A reference to object `number`, generation 0, for objects numbered before
// they are made.
inline std::unique_ptr<TPdfObject> PdfRef(std::int32_t number) {
    return std::make_unique<TPdfRefObject>(number, 0);
}

} // namespace pagora

// Bodies of the PDF objects.

#include "imaging/pdf_objects.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "imaging/Stream.h"

namespace pagora {

namespace {

// Upper-case digits, used for #XX escapes in names and for UTF-16 units in hex strings.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Decodes one UTF-8 sequence at `p` (before `end`) into `code` and returns
// its length; an invalid or cut-off sequence gives U+FFFD for its first byte.
std::size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, std::uint32_t& code) {
    const unsigned char lead = p[0];
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        code = 0xFFFD;
        return 1;
    }
    if (static_cast<std::size_t>(end - p) < length) {
        code = 0xFFFD;
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0u) != 0x80u) {
            code = 0xFFFD;
            return 1;
        }
        value = (value << 6) | (p[i] & 0x3Fu);
    }
    // minimum rejects overlong three- and four-byte forms, and surrogate values are rejected too.
    // For example, E2 82 AC decodes to 0x20AC with length 3.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        code = 0xFFFD;
        return 1;
    }
    code = value;
    return length;
}

// Writes the low 16 bits as four hex digits, high nibble first, so 0x20AC becomes "20AC".
void AppendHexUnit(std::string& out, std::uint32_t unit) {
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHexDigits[(unit >> shift) & 0xFu];
}

bool IsNameDelimiter(unsigned char c) {
    // strchr also matches the string's terminating NUL, so a zero byte has to be excluded
    // explicitly.
    return std::strchr("#%()/<>[]{}", c) != nullptr && c != 0;
}

} // namespace

void PdfWriteText(TStream& stream, const std::string& text) {
    if (!text.empty())
        stream.Write(text.data(), text.size());
}

std::string FormatPdfNumber(double value) {
    // NaN and infinities are written as 0.
    if (!std::isfinite(value))
        return "0";
    char buffer[400];
    // Whole values below 1e18 fit in int64 and are written exactly, so 3.0 becomes "3".
    if (value == std::trunc(value) && std::fabs(value) < 1e18) {
        const auto whole = static_cast<std::int64_t>(value);
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, whole);
        return std::string(buffer, r.ptr);
    }
    // Round to 15 significant digits first, then write the result in plain
    // decimal notation without trailing zeros.
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    std::string text(buffer, r.ptr);
    // Values that general notation writes without an exponent are used as they are, for example
    // "0.1".
    if (text.find('e') == std::string::npos)
        return text;
    double rounded = 0;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(rounded))));
    // Gives enough decimals to keep 15 significant digits. For 1.5e-7 the exponent is -7, so 21
    // decimals give "0.000000150000000000000", and trimming gives "0.00000015".
    const int decimals = exponent < 0 ? 14 - exponent : 0;
    r = std::to_chars(buffer, buffer + sizeof buffer, rounded, std::chars_format::fixed,
                      decimals > 340 ? 340 : decimals);
    text.assign(buffer, r.ptr);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

std::string PdfNameBody(const std::string& name) {
    std::string out = "/";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes outside printable ASCII and the delimiter set, including '#' itself, become #XX,
        // so "A B" becomes "/A#20B".
        if (c < 0x21 || c > 0x7E || IsNameDelimiter(c)) {
            out += '#';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string PdfStringBody(const std::string& text) {
    bool ascii = true;
    for (const char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80)
            ascii = false;
    std::string out;
    // A text of pure ASCII goes out as a literal string, with only backslash, parentheses and the
    // named control characters escaped, so "a(b" becomes "(a\(b)".
    if (ascii) {
        out += '(';
        for (const char ch : text) {
            switch (ch) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '(':
                out += "\\(";
                break;
            case ')':
                out += "\\)";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += ch;
                break;
            }
        }
        out += ')';
        return out;
    }
    // Any byte of 0x80 or above switches the whole text to a hex string of UTF-16 units after this
    // fixed prefix.
    out = "<FEFF001B4742001B";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::uint32_t code = 0;
        p += DecodeUtf8(p, end, code);
        // Code points above the 16-bit range become surrogate pairs. For example, U+1F600 gives
        // 0xF600, then D83D and DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            AppendHexUnit(out, 0xD800 + (code >> 10));
            AppendHexUnit(out, 0xDC00 + (code & 0x3FF));
        } else {
            AppendHexUnit(out, code);
        }
    }
    out += '>';
    return out;
}

void TPdfRefObject::WriteTo(TStream& stream) {
    // Records the stream offset at which this object's text begins. Every WriteTo below does the
    // same before writing.
    Position = stream.Position();
    // Written as number, generation and R, for example "12 0 R".
    PdfWriteText(stream, std::to_string(Number) + " " + std::to_string(Generation) + " R");
}

void TPdfNumericObject::WriteTo(TStream& stream) {
    Position = stream.Position();
    PdfWriteText(stream, FormatPdfNumber(Value));
}

void TPdfBooleanObject::WriteTo(TStream& stream) {
    Position = stream.Position();
    PdfWriteText(stream, Value ? "true" : "false");
}

void TPdfStringObject::WriteTo(TStream& stream) {
    Position = stream.Position();
    PdfWriteText(stream, PdfStringBody(Text));
}

void TPdfNameObject::WriteTo(TStream& stream) {
    Position = stream.Position();
    PdfWriteText(stream, PdfNameBody(Name));
}

void TPdfArrayObject::Add(std::unique_ptr<TPdfObject> object) {
    items_.push_back(std::move(object));
}

void TPdfArrayObject::WriteTo(TStream& stream) {
    Position = stream.Position();
    PdfWriteText(stream, "[");
    for (const auto& item : items_) {
        item->WriteTo(stream);
        // Each item is followed by a space, so two numbers come out as "[1 2 ]".
        PdfWriteText(stream, " ");
    }
    PdfWriteText(stream, "]");
}

void TPdfDictionaryObject::Add(const std::string& key, std::unique_ptr<TPdfObject> value) {
    // A key that is already present gets its value replaced in place and keeps its position; a new
    // key is appended.
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(key, std::move(value));
}

void TPdfDictionaryObject::Insert(std::size_t index, const std::string& key,
                                  std::unique_ptr<TPdfObject> value) {
    // An index past the end appends. Unlike Add, no search for an existing key is made.
    if (index > entries_.size())
        index = entries_.size();
    entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(index), key, std::move(value));
}

TPdfObject* TPdfDictionaryObject::Find(const std::string& key) const {
    // Returns the first entry with the key, or nullptr when there is none; the caller does not own
    // the object returned.
    for (const auto& entry : entries_)
        if (entry.first == key)
            return entry.second.get();
    return nullptr;
}

void TPdfDictionaryObject::WriteTo(TStream& stream) {
    Position = stream.Position();
    PdfWriteText(stream, "<< ");
    for (const auto& entry : entries_) {
        // Keys are written after a slash as given, without the escaping PdfNameBody applies, and
        // each entry ends with a newline.
        PdfWriteText(stream, "/" + entry.first + " ");
        entry.second->WriteTo(stream);
        PdfWriteText(stream, "\n");
    }
    PdfWriteText(stream, ">>");
}

TPdfStreamObject::TPdfStreamObject() {
    // Adding Length at construction makes it the first key, and the later Add only replaces its
    // value.
    dictionary_.Add("Length", PdfNumber(0));
}

void TPdfStreamObject::WriteTo(TStream& stream) {
    Position = stream.Position();
    // Refreshes Length from the data size at write time, so for 1234 bytes the dictionary holds
    // "/Length 1234".
    dictionary_.Add("Length", PdfNumber(static_cast<double>(Data.size())));
    dictionary_.WriteTo(stream);
    PdfWriteText(stream, "\nstream\n");
    if (!Data.empty())
        stream.Write(Data.data(), Data.size());
    PdfWriteText(stream, "\nendstream");
}

} // namespace pagora

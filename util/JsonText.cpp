#include "util/JsonText.h"

#include <charconv>
#include <cstdlib>

namespace pagora {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 (overlong
// forms, surrogates and code points beyond U+10FFFF are not valid).
std::size_t Utf8Length(std::string_view s) {
    // Callers pass a non-empty view, since JsonQuote calls this only at a byte of 0x80 or more, so
    // reading byte 0 stays in range.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80)
        return 1;
    // C0 and C1 are left out because they can only start overlong two-byte forms, and F5 and above
    // would give code points beyond U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the view is invalid; this is checked before the loop reads
    // its bytes.
    if (s.size() < length)
        return 0;
    // Each continuation byte must be 10xxxxxx and adds six bits: C3 A9 gives (0x03 << 6) | 0x29 =
    // 0xE9.
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Overlong three- and four-byte forms show only after decoding: E0 80 80 decodes to 0, below
    // 0x800, and ED A0 80 decodes to the surrogate 0xD800. Both are refused.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(code >> shift) & 0xF];
}

// After a false return, pos_ is left where the error was found, so each parser serves one Document
// call.
class TParser {
public:
    explicit TParser(std::string_view text) : text_(text) {}

    // The text must hold exactly one value. For "1 2", the second value makes it fail, and an
    // empty or all-space text fails in Value.
    std::optional<TJson> Document() {
        TJson value;
        SkipSpace();
        if (!Value(value, 0))
            return std::nullopt;
        SkipSpace();
        if (pos_ != text_.size())
            return std::nullopt;
        return value;
    }

private:
    // The top value has depth 0, and each enclosing array or object adds one. This bounds the
    // recursion of Value, Object and Array.
    static constexpr int kMaxDepth = 64;

    void SkipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // substr clips at the end, so a short tail simply compares unequal; pos_ moves only on a
    // match.
    bool Literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // Anything that does not start a string, container or literal goes to Number, which rejects
    // it. Kind is set before the body is read, but any false return ends the parse, so a half-read
    // value is never returned.
    bool Value(TJson& value, int depth) {
        if (depth > kMaxDepth || pos_ >= text_.size())
            return false;
        const char c = text_[pos_];
        if (c == '{')
            return Object(value, depth);
        if (c == '[')
            return Array(value, depth);
        if (c == '"') {
            value.Kind = TJson::TKind::String;
            return String(value.Text);
        }
        if (c == 't' || c == 'f') {
            value.Kind = TJson::TKind::Bool;
            value.Bool = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            value.Kind = TJson::TKind::Null;
            return Literal("null");
        }
        return Number(value);
    }

    // A trailing comma, as in {"a":1,}, fails because the loop then expects a quoted key.
    // Duplicate keys are all kept, and Find picks the last.
    bool Object(TJson& value, int depth) {
        value.Kind = TJson::TKind::Object;
        ++pos_;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            SkipSpace();
            std::string key;
            if (pos_ >= text_.size() || text_[pos_] != '"' || !String(key))
                return false;
            SkipSpace();
            if (pos_ >= text_.size() || text_[pos_] != ':')
                return false;
            ++pos_;
            SkipSpace();
            TJson member;
            if (!Value(member, depth + 1))
                return false;
            value.Members.emplace_back(std::move(key), std::move(member));
            SkipSpace();
            if (pos_ >= text_.size())
                return false;
            if (text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (text_[pos_++] != ',')
                return false;
        }
    }

    // The parse mirrors Object without keys. [1,] fails because Value hands the ']' to Number.
    bool Array(TJson& value, int depth) {
        value.Kind = TJson::TKind::Array;
        ++pos_;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            SkipSpace();
            TJson item;
            if (!Value(item, depth + 1))
                return false;
            value.Items.push_back(std::move(item));
            SkipSpace();
            if (pos_ >= text_.size())
                return false;
            if (text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            if (text_[pos_++] != ',')
                return false;
        }
    }

    // Reads exactly four hex digits of either case; with fewer than four characters left it fails
    // before reading.
    bool Hex4(unsigned& code) {
        if (text_.size() - pos_ < 4)
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Enter with pos_ on the opening quote. Unescaped bytes of 0x80 or more are copied without any
    // UTF-8 check, while raw bytes below 0x20 are refused.
    bool String(std::string& out) {
        ++pos_; // the opening quote
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            if (++pos_ >= text_.size())
                return false;
            const char e = text_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned code = 0;
                if (!Hex4(code))
                    return false;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    // A high surrogate wants its low one.
                    unsigned low = 0;
                    if (!Literal("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    AppendUtf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
                } else if (code >= 0xDC80 && code <= 0xDCFF) {
                    out += static_cast<char>(code - 0xDC00); // a byte that is not UTF-8
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return false;
                } else {
                    AppendUtf8(out, code);
                }
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    // Only the grammar is checked, and the exact slice is kept, so a number of any size parses
    // here.
    bool Number(TJson& value) {
        // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        const std::size_t start = pos_;
        const auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
                ++pos_;
            return pos_ - from;
        };
        if (pos_ < text_.size() && text_[pos_] == '-')
            ++pos_;
        // A leading zero takes no more digits. For "01" this returns after the 0, and the caller
        // then fails on the unexpected 1.
        if (pos_ < text_.size() && text_[pos_] == '0')
            ++pos_;
        else if (digits() == 0)
            return false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (digits() == 0)
                return false;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
                ++pos_;
            if (digits() == 0)
                return false;
        }
        value.Kind = TJson::TKind::Number;
        value.Text = std::string(text_.substr(start, pos_ - start));
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

// Scanning from the back, {"a":1,"a":2} gives the member holding 2.
const TJson* TJson::Find(std::string_view key) const {
    if (Kind != TKind::Object)
        return nullptr;
    for (auto it = Members.rbegin(); it != Members.rend(); ++it)
        if (it->first == key)
            return &it->second;
    return nullptr;
}

// from_chars must consume the whole text. "1.5" stops at the dot and "1e3" at the e, so both give
// nothing. A value outside the int64 range gives result_out_of_range and likewise nothing.
std::optional<std::int64_t> TJson::Integer() const {
    if (Kind != TKind::Number)
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (ec != std::errc() || end != Text.data() + Text.size())
        return std::nullopt;
    return value;
}

// Exponent forms are accepted here. Number never keeps a leading '+', which from_chars would not
// take.
std::optional<double> TJson::Real() const {
    if (Kind != TKind::Number)
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (ec != std::errc() || end != Text.data() + Text.size())
        return std::nullopt;
    return value;
}

std::string JsonQuote(std::string_view bytes) {
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8Length(bytes.substr(i));
            if (length == 0) {
                AppendEscape(out, 0xDC00u + c);
                ++i;
            } else {
                out.append(bytes.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                AppendEscape(out, c);
            else
                out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

std::optional<TJson> ParseJson(std::string_view text) {
    return TParser(text).Document();
}

} // namespace pagora

#include "util/CodePage.h"

#include <cerrno>
#include <iconv.h>

#include "util/UtilError.h"

namespace pagora {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One iconv conversion descriptor, closed on every path.
class TIconv {
public:
    TIconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw EUtilError(std::string("The system has no text converter from ") + from + " to " +
                             to + " (iconv).");
    }
    ~TIconv() { iconv_close(cd_); }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;

    // Converts all of `input`. Where the converter stops at a sequence it
    // cannot read or cannot write in the target encoding, `replacement` (already
    // in the target encoding) goes to the output and `skip` input bytes are
    // passed over, so every round of the loop either consumes input or grows
    // the output: the loop always ends.
    std::string Convert(std::string_view input, std::size_t skip, std::string_view replacement) {
        std::string out;
        out.resize(input.size() * 2 + 16);
        std::size_t used = 0;
        char* in = const_cast<char*>(input.data()); // iconv does not write through it
        std::size_t inLeft = input.size();
        iconv(cd_, nullptr, nullptr, nullptr, nullptr); // initial state
        while (inLeft > 0) {
            char* dst = out.data() + used;
            std::size_t dstLeft = out.size() - used;
            const std::size_t rc = iconv(cd_, &in, &inLeft, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (rc != static_cast<std::size_t>(-1))
                continue; // all input consumed
            if (errno == E2BIG) {
                out.resize(out.size() * 2 + 16);
                continue;
            }
            // EILSEQ (unreadable or unmappable), EINVAL (cut off at the end) or
            // anything else: replace and step over.
            if (out.size() - used < replacement.size())
                out.resize(out.size() * 2 + replacement.size());
            out.replace(used, replacement.size(), replacement);
            used += replacement.size();
            const std::size_t step = skip < inLeft ? skip : inLeft;
            in += step;
            inLeft -= step;
        }
        // Flush any shift state (none for the encodings used here).
        for (;;) {
            char* dst = out.data() + used;
            std::size_t dstLeft = out.size() - used;
            const std::size_t rc = iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (rc == static_cast<std::size_t>(-1) && errno == E2BIG) {
                out.resize(out.size() * 2 + 16);
                continue;
            }
            break;
        }
        out.resize(used);
        return out;
    }

private:
    iconv_t cd_;
};

bool IsHighSurrogate(std::uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Walks UTF-16 units and calls `emit` once per code point; a lone surrogate
// gives U+FFFD.
template <typename Unit, typename Emit> void DecodeUtf16(std::span<const Unit> text, Emit emit) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t u = static_cast<std::uint16_t>(text[i]);
        if (IsHighSurrogate(u) && i + 1 < n &&
            IsLowSurrogate(static_cast<std::uint16_t>(text[i + 1]))) {
            const std::uint32_t lo = static_cast<std::uint16_t>(text[i + 1]);
            emit(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            emit(kReplacement);
        } else {
            emit(static_cast<char32_t>(u));
        }
    }
}

void AppendUtf8(std::string& out, char32_t cp) {
    const auto b = [&out](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
    const std::uint32_t c = cp;
    if (c < 0x80) {
        b(c);
    } else if (c < 0x800) {
        b(0xC0 | (c >> 6));
        b(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        b(0xE0 | (c >> 12));
        b(0x80 | ((c >> 6) & 0x3F));
        b(0x80 | (c & 0x3F));
    } else {
        b(0xF0 | (c >> 18));
        b(0x80 | ((c >> 12) & 0x3F));
        b(0x80 | ((c >> 6) & 0x3F));
        b(0x80 | (c & 0x3F));
    }
}

// glibc's wchar_t is UCS-4 in host byte order, the form its converters use
// inside ("WCHAR_T" names it): a conversion from it to GBK is a single step.
// Over two steps (from UTF-32LE, say) glibc finds the place of every
// unmappable character by running the first step again over its buffer, which
// makes a text full of emoji about a hundred times slower.
static_assert(sizeof(wchar_t) == 4, "wchar_t must hold UCS-4");

template <typename Unit> std::string Utf16ToGbkImpl(std::span<const Unit> text) {
    // Code points go to iconv one wchar_t each, so that an unmappable one is
    // stepped over as a whole and becomes a single "?". Lone surrogates arrive
    // as U+FFFD, which GBK has no form for either.
    std::wstring ucs4;
    ucs4.reserve(text.size());
    DecodeUtf16(text, [&ucs4](char32_t cp) { ucs4.push_back(static_cast<wchar_t>(cp)); });
    if (ucs4.empty())
        return {};
    thread_local TIconv cd("GBK", "WCHAR_T");
    return cd.Convert({reinterpret_cast<const char*>(ucs4.data()), ucs4.size() * sizeof(wchar_t)},
                      sizeof(wchar_t), "?");
}

template <typename Unit> std::string Utf16ToUtf8Impl(std::span<const Unit> text) {
    std::string out;
    out.reserve(text.size());
    DecodeUtf16(text, [&out](char32_t cp) { AppendUtf8(out, cp); });
    return out;
}

std::span<const char16_t> AsSpan(std::u16string_view text) {
    return {text.data(), text.size()};
}

} // namespace

std::string Utf16ToGbk(std::u16string_view text) {
    return Utf16ToGbkImpl(AsSpan(text));
}
std::string Utf16ToGbk(std::span<const std::uint16_t> text) {
    return Utf16ToGbkImpl(text);
}

std::string GbkToUtf8(std::string_view gbk) {
    if (gbk.empty())
        return {};
    thread_local TIconv cd("UTF-8", "GBK");
    return cd.Convert(gbk, 1, "\xEF\xBF\xBD");
}

std::u16string GbkToUtf16(std::string_view gbk) {
    if (gbk.empty())
        return {};
    thread_local TIconv cd("UTF-16LE", "GBK");
    const std::string bytes = cd.Convert(gbk, 1, "\xFD\xFF");
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    return Utf16ToUtf8Impl(AsSpan(text));
}
std::string Utf16ToUtf8(std::span<const std::uint16_t> text) {
    return Utf16ToUtf8Impl(text);
}

std::u16string Utf8ToUtf16(std::string_view text) {
    // A strict decoder (RFC 3629): overlong forms, surrogates, values above
    // U+10FFFF, stray continuation bytes and cut-off sequences are invalid; each
    // maximal invalid prefix becomes one U+FFFD and decoding resumes after it.
    std::u16string out;
    out.reserve(text.size());
    const auto put = [&out](std::uint32_t cp) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    };
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint32_t b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            put(b0);
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        std::uint32_t lo = 0x80; // allowed range of the second byte
        std::uint32_t hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0F;
            if (b0 == 0xE0)
                lo = 0xA0; // no overlong forms
            if (b0 == 0xED)
                hi = 0x9F; // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0)
                lo = 0x90;
            if (b0 == 0xF4)
                hi = 0x8F; // nothing above U+10FFFF
        } else {
            put(kReplacement);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const std::uint32_t b = static_cast<unsigned char>(text[i + k]);
            const std::uint32_t min = k == 1 ? lo : 0x80;
            const std::uint32_t max = k == 1 ? hi : 0xBF;
            if (b < min || b > max)
                break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k == len)
            put(cp);
        else
            put(kReplacement);
        i += k;
    }
    return out;
}

} // namespace pagora

// JSON text for the batch journal: strings quoted so that any file name
// survives the trip, and a parser for one line of it.
//
// File names on Linux are bytes, not always UTF-8. Quote copies valid UTF-8
// as it is and writes every byte that is not part of a valid sequence as the
// escape \udcXX (XX the byte), the lone low surrogate Python's
// "surrogateescape" uses: json.loads gives a str that os.fsencode turns back
// into the same bytes, and ParseJson here gives the bytes themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pagora {

// One JSON value. Numbers keep their text, so that integers beyond 2^53
// (times in nanoseconds) are read exactly.
struct TJson {
    enum class TKind { Null, Bool, Number, String, Array, Object };
    TKind Kind = TKind::Null;
    bool Bool = false;
    std::string Text; // a string's bytes, or a number as written
    std::vector<TJson> Items;
    std::vector<std::pair<std::string, TJson>> Members; // in the order written

    // The member `key` of an object (the last one of that name); null when
    // this is not an object or has no such member.
    const TJson* Find(std::string_view key) const;
    // A number without fraction or exponent that fits; nothing otherwise.
    std::optional<std::int64_t> Integer() const;
    // Any number; nothing for other kinds.
    std::optional<double> Real() const;
};

// `bytes` as a JSON string literal, quotes included: control characters
// escaped, invalid UTF-8 bytes as \udcXX (see above).
std::string JsonQuote(std::string_view bytes);

// The one JSON value `text` holds (white space around it allowed); nothing
// when it is not exactly one valid value, such as a line cut short. Nesting
// deeper than 64 levels is refused.
std::optional<TJson> ParseJson(std::string_view text);

} // namespace pagora

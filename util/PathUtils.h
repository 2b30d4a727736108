// Taking path names apart, searching and replacing text.
//
// Strings are UTF-8 and paths use "/" as the separator. A backslash is an
// ordinary file-name character here and is never converted. A ":" is an
// ordinary character as well (there are no drive letters), so it does not end
// the folder part of a path. Folder names returned end with "/".
//
// Comparisons "without regard to case" fold ASCII letters only; bytes of
// multi-byte UTF-8 sequences are all >= 0x80 and are compared as they are, so a
// match never starts or ends inside a character.
#pragma once

#include <string>
#include <string_view>

namespace pagora {

// Flags of ReplaceString.
inline constexpr int rfReplaceAll = 1; // replace every occurrence, not just the first
inline constexpr int rfIgnoreCase = 2; // compare without regard to (ASCII) case

// Full path of the running program file (from /proc/self/exe). Raises
// EUtilError when it cannot be read.
std::string AppFileName();

// Folder of the running program file, ending with "/".
std::string AppFolder();

// The file-name part of `path` (after the last "/"), trimmed of blanks at both
// ends; without its last extension unless `KeepExt`. "/x/a.b.c" gives "a.b"
// ("a.b.c" with `KeepExt`); a path ending with "/" gives ""; a name whose only
// dot is its first character gives "".
std::string FileNameWithoutExt(std::string_view path, bool KeepExt);

// Extension of the file-name part of `path`, lower-cased (ASCII), from its last
// "." to the end: with the dot when `WithDot`, without it otherwise. Empty when
// the name has no dot. "X.PDF" gives ".pdf" or "pdf".
std::string FileExtension(std::string_view path, bool WithDot);

// Folder part of `path` up to and including the last "/"; empty when the path
// has no "/". Not trimmed.
std::string FileFolder(std::string_view path);

// 1-based position of the last occurrence of `Sub` in `S` that starts at or
// before position `Start` (-1 = the end of `S`), compared without regard to
// case; 0 when there is none.
int LastPos(std::string_view Sub, std::string_view S, int Start = -1);

// `S` with the first occurrence of `Old` (every occurrence with rfReplaceAll)
// replaced by `New`; rfIgnoreCase compares without regard to case. An empty
// `Old` matches nothing.
std::string ReplaceString(std::string_view S, std::string_view Old, std::string_view New,
                          int flags);

// ReplaceString with rfReplaceAll | rfIgnoreCase.
std::string ReplaceAll(std::string_view S, std::string_view Old, std::string_view New);

// `s` without the blanks (bytes up to and including the space, i.e. spaces
// and control characters) at both ends.
std::string Trim(std::string_view s);

} // namespace pagora

/*
 * String helpers for "/"-separated paths and case-insensitive search, with ASCII-only case
 * folding, so other bytes such as UTF-8 compare exactly. The name and extension helpers take the
 * part after the last "/", trim it and find the last dot with LastPos, whose positions count from
 * 1 and whose 0 means not found. ReplaceString searches upper-cased copies when case is ignored
 * and copies the unmatched text from the original.
 */
#include "util/PathUtils.h"

#include <filesystem>
#include <system_error>

#include "util/UtilError.h"

namespace pagora {
namespace {

char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string UpperCopy(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = UpperAscii(c);
    return r;
}

bool IsBlank(char c) {
    // Control characters count as blank too; the unsigned cast keeps bytes above 127, as in UTF-8,
    // from counting.
    return static_cast<unsigned char>(c) <= ' ';
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    return true;
}

// The file-name part of a path: after the last "/", trimmed.
std::string NamePart(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return Trim(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace

std::string Trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

std::string AppFileName() {
    std::error_code ec;
    // /proc/self/exe is the Linux link to the running program's file.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        throw EUtilError("Cannot find the program file (/proc/self/exe). " + ec.message());
    return exe.string();
}

std::string AppFolder() {
    std::string folder = FileFolder(AppFileName());
    // The result always ends with "/".
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

std::string FileNameWithoutExt(std::string_view path, bool KeepExt) {
    std::string name = NamePart(path);
    if (KeepExt)
        return name;
    const int dot = LastPos(".", name);
    if (dot == 0)
        return name;
    // LastPos counts from 1, so dot - 1 characters come before the dot: "a.b.pdf" gives dot 4 and
    // "a.b"; ".pdf" gives an empty name.
    name.resize(static_cast<std::size_t>(dot - 1));
    return name;
}

std::string FileExtension(std::string_view path, bool WithDot) {
    std::string name = NamePart(path);
    for (char& c : name)
        c = LowerAscii(c);
    const int dot = LastPos(".", name);
    if (dot == 0)
        return {};
    // "Report.PDF" is lowered to "report.pdf" with dot 7: substr(6) gives ".pdf", substr(7) gives
    // "pdf".
    return name.substr(static_cast<std::size_t>(WithDot ? dot - 1 : dot));
}

std::string FileFolder(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return std::string(path.substr(0, slash + 1)); // ends with "/" by construction
}

int LastPos(std::string_view Sub, std::string_view S, int Start) {
    // Positions are 1-based and 32-bit, as callers count them; texts longer than
    // that are not path names and are not searched past the 32-bit range.
    const long long lenS = static_cast<long long>(S.size());
    const long long lenSub = static_cast<long long>(Sub.size());
    // -1 searches from the end; the start is pulled back so the compared slice fits in S. A Sub
    // longer than S leaves start below 1 and gives 0.
    long long start = Start == -1 ? lenS : Start;
    if (start > lenS - lenSub + 1)
        start = lenS - lenSub + 1;
    for (long long pos = start; pos >= 1; --pos) {
        if (EqualNoCase(S.substr(static_cast<std::size_t>(pos - 1), Sub.size()), Sub))
            return static_cast<int>(pos);
    }
    return 0;
}

std::string ReplaceString(std::string_view S, std::string_view Old, std::string_view New,
                          int flags) {
    // An empty Old would match at every position, so the text comes back unchanged.
    if (Old.empty())
        return std::string(S);
    // ASCII upper-casing keeps every byte in place, so positions found in the
    // upper-cased copies are positions in S.
    const bool ignoreCase = (flags & rfIgnoreCase) != 0;
    const std::string upperS = ignoreCase ? UpperCopy(S) : std::string();
    const std::string upperOld = ignoreCase ? UpperCopy(Old) : std::string();
    const std::string_view searchS = ignoreCase ? std::string_view(upperS) : S;
    const std::string_view searchOld = ignoreCase ? std::string_view(upperOld) : Old;

    std::string result;
    result.reserve(S.size());
    std::size_t from = 0;
    while (from <= S.size()) {
        const std::size_t at = searchS.find(searchOld, from);
        if (at == std::string_view::npos)
            break;
        result.append(S.substr(from, at - from));
        result.append(New);
        // The search goes on after the match, so replaced text is not searched again: "aaa" with
        // "aa" replaced by "b" gives "ba".
        from = at + Old.size();
        if ((flags & rfReplaceAll) == 0)
            break;
    }
    result.append(S.substr(from));
    return result;
}

std::string ReplaceAll(std::string_view S, std::string_view Old, std::string_view New) {
    // ReplaceAll also ignores case.
    return ReplaceString(S, Old, New, rfReplaceAll | rfIgnoreCase);
}

} // namespace pagora

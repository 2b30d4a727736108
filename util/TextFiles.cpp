#include "util/TextFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "fileio/SafeFile.h"
#include "util/CodePage.h"
#include "util/PathUtils.h"
#include "util/UtilError.h"

namespace fs = std::filesystem;

namespace pagora {
namespace {

std::function<void()>& Pump() {
    static std::function<void()> pump;
    return pump;
}

// The temporary folder's path, fixed once (at module start-up or first use).
std::string& TempRoot() {
    static std::string root;
    return root;
}

bool IsFolder(const std::string& name) {
    std::error_code ec;
    return fs::is_directory(name, ec);
}

std::string WithSlash(std::string name) {
    if (name.empty() || name.back() != '/')
        name += '/';
    return name;
}

std::string ComputeTempRoot() {
    std::error_code ec;
    fs::path system = fs::temp_directory_path(ec);
    if (ec || system.empty())
        system = "/tmp"; // TMPDIR names no folder: fall back as mkstemp(3) users do
    return WithSlash(system.string()) + "temp_" + FileNameWithoutExt(AppFileName(), false) + "-" +
           std::to_string(::getpid()) + "/";
}

} // namespace

void SetMessagePump(std::function<void()> pump) {
    Pump() = std::move(pump);
}

void PumpMessages() {
    if (Pump())
        Pump()();
}

bool CreateFolderChecked(std::string_view folder, std::string& message, bool Overwrite,
                         bool RaiseOnError) {
    message.clear();
    const std::string name = Trim(folder);
    const auto fail = [&](const char* text, bool withFolder) {
        message = text;
        if (RaiseOnError)
            throw EUtilError(withFolder ? message + "\n" + name : message);
        return false;
    };

    if (name.empty())
        return fail("目录为空!", false);

    if (IsFolder(name)) {
        if (!Overwrite)
            return true;
        DeleteFolderTree(name, false, false);
        PumpMessages();
        if (IsFolder(name))
            return fail("目录已存在,不能被覆盖!", true);
    }

    std::error_code ec;
    fs::create_directories(name, ec); // failure shows in the check below
    PumpMessages();
    if (IsFolder(name))
        return true;
    return fail("目录不能被建立!", true);
}

bool DeleteFolderTree(std::string_view folder, bool RaiseOnError,
                      [[maybe_unused]] bool WithProgressDialog) {
    const std::string trimmed = Trim(folder);
    if (trimmed.empty())
        return true;
    const std::string name = WithSlash(trimmed);
    if (!IsFolder(name))
        return true;

    // remove_all removes symbolic links themselves and never what they point
    // to. The trailing "/" is dropped so that a folder given as a link to a
    // folder loses the link, not the contents of its target.
    std::string target = name;
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    std::error_code ec;
    if (fs::weakly_canonical(target, ec) != "/") { // never the whole file system
        fs::remove_all(target, ec);                // failure shows in the check below
        PumpMessages();
    }

    if (!IsFolder(name))
        return true;
    if (RaiseOnError)
        throw EUtilError("路径删除失败!\n" + name);
    return false;
}

std::string TempFolder(bool Create, std::string_view sub) {
    if (TempRoot().empty())
        TempRoot() = ComputeTempRoot();
    std::string folder = TempRoot();
    const std::string trimmedSub = Trim(sub);
    if (!trimmedSub.empty())
        folder = WithSlash(folder + trimmedSub);

    if (Create && !IsFolder(folder)) {
        std::error_code ec;
        fs::create_directories(folder, ec); // failure shows in the check below
        PumpMessages();
        if (!IsFolder(folder))
            throw EUtilError("文件夹创建失败!\n" + folder);
    }
    return folder;
}

void WriteTextFile(std::string_view text, std::string_view fileName, int encoding) {
    std::string message;
    CreateFolderChecked(FileFolder(fileName), message, false, true);

    std::string bytes;
    switch (encoding) {
    case 0:
        bytes.assign(text);
        break;
    case 1:
        bytes = "\xEF\xBB\xBF" + GbkToUtf8(text);
        break;
    case 2: {
        // Converted through GBK, so that Chinese text arrives as its characters;
        // widening each byte on its own would only be right below 0x80.
        const std::u16string units = GbkToUtf16(text);
        bytes.reserve(2 + units.size() * 2);
        bytes = "\xFF\xFE";
        for (const char16_t u : units) {
            bytes.push_back(static_cast<char>(u & 0xFF));
            bytes.push_back(static_cast<char>(u >> 8));
        }
        break;
    }
    default:
        return; // an unknown encoding writes nothing; the folder is made all the same
    }

    const std::string path(fileName);
    TAtomicFile file;
    if (const int error = file.Open(path); error != 0)
        throw EUtilError("Cannot create file \"" + path + "\". " + FileErrorText(error));
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.Stream()) != bytes.size())
        file.SetWriteError(errno);
    if (const int error = file.Commit(); error != 0)
        throw EUtilError("Cannot write file \"" + path + "\". " + FileErrorText(error));
}

void UtilModuleInit() {
    // Start-up only fixes the temporary folder's path. Date and time formats
    // are left to the toolkit's locale, there is no COM to initialise on Linux
    // (the folder dialog is the toolkit's own), and nothing of ours draws
    // random numbers, so no generator is seeded.
    try {
        TempFolder(false);
    } catch (...) {
        // Without a program file name the path is computed again at first use,
        // where the error then reaches the caller.
    }
}

void UtilModuleShutdown() {
    // The window that set the pump is gone by now; nothing may call into it.
    SetMessagePump({});
    // util/ is linked into programs only, so the temporary folder is always
    // this program's own.
    try {
        if (!TempRoot().empty())
            DeleteFolderTree(TempRoot(), false, false);
    } catch (...) {
        // Shut-down goes on whatever happens.
    }
}

} // namespace pagora

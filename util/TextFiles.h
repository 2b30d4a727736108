// Text files, folders and the program's temporary folder.
//
// Paths are UTF-8 with "/" as the separator; folder names returned end with
// "/". Failures raise EUtilError with the message the user sees; where a
// message names a folder, the folder follows on a second line ("\n").
//
// GUI thread only. The folder operations let the window handle pending input
// after they change the file system, through the message pump hook below.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pagora {

// The message pump hook: called after a folder operation has changed the file
// system, so that a window can process its pending events in between. Empty by
// default (nothing is called); the window sets it to process its events, the
// command line leaves it empty. Pass an empty function to remove it.
void SetMessagePump(std::function<void()> pump);
// Calls the hook when one is set.
void PumpMessages();

// Makes sure `folder` (trimmed) exists. `message` is cleared first and receives
// the first line of the failure text. Failures:
// - empty name: "目录为空!";
// - with `Overwrite`, an existing folder that cannot be deleted:
//   "目录已存在,不能被覆盖!" (raised with "\n" + folder);
// - a folder that cannot be created: "目录不能被建立!" (raised with "\n" + folder).
// With `RaiseOnError` a failure raises EUtilError, otherwise it returns false.
// Without `Overwrite` an existing folder is left as it is; with it, the folder is
// deleted with all its contents and created again empty. Missing parent
// folders are created.
bool CreateFolderChecked(std::string_view folder, std::string& message, bool Overwrite,
                         bool RaiseOnError);

// Deletes `folder` (trimmed) with everything in it. True when the folder does
// not exist afterwards; an empty name, or a name that is not an existing
// folder, gives true at once. Symbolic links inside are removed, not followed.
// When the folder is still there: with `RaiseOnError` raises
// "路径删除失败!\n" + folder, otherwise returns false. `WithProgressDialog` has
// no effect: the deletion is always silent, with no dialog of any kind.
bool DeleteFolderTree(std::string_view folder, bool RaiseOnError, bool WithProgressDialog);

// The program's temporary folder:
//   <system temp folder>/temp_<program file name without extension>-<process id>/
// or, when `sub` (trimmed) is not empty, its sub-folder `sub` + "/". The process
// id keeps two runs of the same program apart. With `Create` the folder and its
// parents are created when missing; "文件夹创建失败!\n" + folder is raised when
// that fails.
std::string TempFolder(bool Create, std::string_view sub = {});

// Writes `text` to `fileName`, replacing an existing file only once the new
// one is complete (a failed write leaves the old file as it was). The folder of the
// file is created first when missing (CreateFolderChecked with RaiseOnError, so
// a name without a folder, such as "a.txt" rather than "./a.txt", raises
// "目录为空!"). `text` is in the program's 8-bit code page, GBK. Encodings:
// - 0: the bytes of `text` as they are, no byte-order mark;
// - 1: EF BB BF, then `text` converted from GBK to UTF-8;
// - 2: FF FE, then `text` converted from GBK to UTF-16 little-endian;
// - anything else: only the folder is made, no file is written.
// Raises EUtilError "Cannot create file \"<path>\". <reason>" when the file
// cannot be created and "Cannot write file \"<path>\". <reason>" when writing or
// closing it fails.
void WriteTextFile(std::string_view text, std::string_view fileName, int encoding);

// Start-up and shut-down work of the library. Start-up fixes the temporary
// folder's path; shut-down removes the message pump hook and deletes the
// temporary folder. Neither raises. Call them once each, start-up before any
// window exists, shut-down at program end; TUtilModule does both.
void UtilModuleInit();
void UtilModuleShutdown();

// Calls UtilModuleInit on construction and UtilModuleShutdown on destruction;
// one instance at the top of main().
class TUtilModule {
public:
    TUtilModule() { UtilModuleInit(); }
    ~TUtilModule() { UtilModuleShutdown(); }
    TUtilModule(const TUtilModule&) = delete;
    TUtilModule& operator=(const TUtilModule&) = delete;
};

} // namespace pagora

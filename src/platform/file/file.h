// Every change the program makes to files and folders: opening a regular file
// without ever waiting on a pipe or a device in its place, refusing a final
// link at the open itself (for reading and for writing), writing a whole file,
// appending a line with one write, replacing a file so that readers see the
// old or the whole new content, asking which file an open one is; and
// creating folders, renaming, removing and setting permissions. The program
// above this layer reads through the standard library where that says enough,
// but changes nothing on the disk except through here.
//
// One file per operating system implements the system's own calls
// (file_posix.cpp; file_windows.cpp has write_file, what the Windows build
// uses so far); file.cpp has what the standard library's calls serve on every
// system (folders, renames, permissions). Errors are the system's own, as
// std::error_code in the generic category (the errno values) on POSIX, so that
// callers can keep their texts and tell the cases apart. Nothing here throws
// except where a function says so.
//
// Thread-safety: the free functions may be called from any thread at once. An
// InputFile is used by one thread at a time; read_at does not move the file's
// position, so positioned reads never depend on a previous call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::file {

// Whether a link in the last place of a path is followed or refused (links
// further up are always followed).
enum class FinalLink { kFollow, kRefuse };

// The step at which opening a file for reading failed.
enum class OpenStep {
  kOpen,    // the system's open failed; `error` is its error (ELOOP: a refused final link)
  kStatus,  // the open file's status could not be read
  kType,    // it is not a regular file: is_a_directory for a folder, invalid_argument otherwise
};

struct OpenError {
  OpenStep step = OpenStep::kOpen;
  std::error_code error;
};

// How a file open for reading will be read, as a hint for the system's read-ahead.
enum class ReadAhead {
  kNormal,      // the system's default
  kSequential,  // front to back: the system reads further ahead
  kWhole,       // all of it, soon: the system starts reading it in at once
};

// A regular file open for reading; closed when the object goes away. Move-only.
class InputFile {
 public:
  // Opens `path` for reading. Anything but a regular file (a folder, a pipe, a
  // device, a socket; with FinalLink::kRefuse a link, whose target is then never
  // opened) is refused, and a pipe or device is refused without waiting for a
  // writer or a medium. On failure the result is closed and `error` says why.
  static InputFile open(const std::filesystem::path& path, FinalLink link, OpenError& error) noexcept;

  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool is_open() const { return handle_ != -1; }

  // The file's size when it was opened, in bytes.
  std::uint64_t size() const { return size_; }

  // One read of at most `count` bytes at `offset` into `out` (an interrupted call
  // is repeated). Answers the number of bytes read, 0 at or past the end; may
  // answer fewer than asked before the end. On failure (also an offset beyond the
  // largest the system takes) answers 0 and sets `error`.
  std::size_t read_at(std::uint64_t offset, void* out, std::size_t count, std::error_code& error) noexcept;

  // Appends everything from the file's current position to its end to `out`
  // and answers no error; on failure what was read so far stays in `out`.
  std::error_code read_rest(std::string& out);

  // Tells the system how the file will be read, so that it can read ahead of
  // the reader (a hint, which the system may ignore). Answers its error.
  std::error_code advise(ReadAhead read_ahead) noexcept;

  // Whether the open file is the one that `path` names now: the system's own
  // name for the open file, with every link resolved, equals `path`. A folder
  // above it swapped for a link since `path` was checked makes this false.
  // `path` must be absolute with links resolved. True where the system cannot
  // tell.
  bool is_at(std::string_view path) const;

 private:
  InputFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}

  std::intptr_t handle_ = -1;  // the system's handle of the open file (a descriptor here)
  std::uint64_t size_ = 0;
};

// A regular file open for writing only; closed when the object goes away.
// Move-only.
class OutputFile {
 public:
  // Opens `path` for writing: created with `mode` less the process's umask when
  // missing, cut to empty when it exists (keeping its permissions). With
  // FinalLink::kRefuse a link at the name fails the open (ELOOP) and its target
  // is never touched. Anything but a regular file (a folder, a pipe, a device)
  // is refused, a pipe without waiting for a reader. On failure the result is
  // closed and `error` says why.
  static OutputFile create(const std::filesystem::path& path, FinalLink link, std::filesystem::perms mode,
                           std::error_code& error) noexcept;

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool is_open() const { return handle_ != -1; }

  // Writes all of `bytes` at the file's position (an interrupted or partial
  // write is continued). Answers the system's error, none when all was written.
  std::error_code write(std::string_view bytes) noexcept;

  // Closes the file and answers the close's error (a write the system had
  // deferred can fail here). Closing a closed file answers no error.
  std::error_code close() noexcept;

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}

  std::intptr_t handle_ = -1;  // the system's handle of the open file (a descriptor here)
};

// The mode of a file that any user may read and write, less the process's umask
// at creation (0666): what a file that the C++ streams create gets.
inline constexpr std::filesystem::perms DEFAULT_FILE_MODE =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read |
    std::filesystem::perms::group_write | std::filesystem::perms::others_read | std::filesystem::perms::others_write;

// Writes `bytes` as the whole content of the regular file at `path` (a final
// link is followed): created with `mode` less the process's umask when missing
// (Windows: no mode), cut to empty first when it exists (keeping its
// permissions). Anything but a regular file is refused without waiting. Not
// atomic: a reader meanwhile may find a part (replace_file is the road where
// that matters). Answers no error when all was written and the file closed.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                           std::filesystem::perms mode) noexcept;

// Appends `bytes` to the regular file at `path` (a final link is followed) with
// one open, one write and one close, so that lines of concurrent writers, also
// in other processes, never interleave; a write the system takes only in part is
// finished with further writes. A missing file is created with `mode` less the
// process's umask; an existing file keeps its permissions. Anything but a
// regular file is refused without waiting (a pipe with or without a reader, a
// device, a folder) and gets nothing. Answers no error when all was written.
std::error_code append_once(const std::filesystem::path& path, std::string_view bytes,
                            std::filesystem::perms mode) noexcept;

// Appends `line` (which ends with `line_end`) to the regular file at `path` as
// append_once does, making sure it starts a line of its own: when the file is
// not empty and does not end with a line feed (a write cut short by a full disk
// or a size limit left its last line unfinished), `line_end` goes first, in the
// same write, so the unfinished line stays alone and this one stays whole. The
// check and the write hold the file's advisory lock, so that writers after a cut
// line (in this or another process) add one line end between them, not several.
std::error_code append_line(const std::filesystem::path& path, std::string_view line,
                            std::string_view line_end, std::filesystem::perms mode) noexcept;

// The step at which replacing a file failed.
enum class ReplaceStep {
  kCreateTemporary,  // no temporary file could be made beside the file
  kReplace,          // setting its permissions, writing, flushing or renaming it failed
};

struct ReplaceError {
  ReplaceStep step = ReplaceStep::kReplace;
  std::error_code error;  // none when the file was replaced
};

// The one temporary file of `path` while it is replaced: beside it, named a
// dot, the file's name and ".tmp" ("records.json" -> ".records.json.tmp").
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes`: its temporary file (temporary_path)
// is opened (created, or cut to nothing when an earlier writer left it), gets
// `mode` less the process's umask, the bytes, a flush to the disk, and is then
// renamed over `path`. A reader finds the old or the whole new content, never a
// part. On failure the temporary file is removed and `path` is left as it was.
// A writer killed part-way leaves at most that one file behind, which the next
// replacement takes over. Writers of the same file, in this or other processes,
// take turns on the temporary file's advisory lock, so each replacement is
// whole (the last one to rename wins). A link or anything but a regular file
// at the temporary file's name fails the replacement and is left alone.
ReplaceError replace_file(const std::filesystem::path& path, std::string_view bytes,
                          std::filesystem::perms mode) noexcept;

// Drops the regular file at `path` from the system's page cache: its dirty
// pages are written out first, then the cached ones let go, so that the next
// read comes from the drive (measurements of reads from a drive). Needs no
// privileges. Answers the system's error.
std::error_code evict_from_page_cache(const std::filesystem::path& path) noexcept;

// Removes the file or link at `path` (never a link's target, never a folder).
// Answers the system's error as it is (no_such_file_or_directory when missing).
std::error_code remove_file(const std::filesystem::path& path) noexcept;

// Whether this process may write into `path` by the system's own test for the
// running user (POSIX: access() for writing; Windows: the read-only mark, which
// no folder counts as having). False when `path` does not exist.
bool writable(const std::filesystem::path& path) noexcept;

// Creates the folder `path` (its parent must exist). An existing folder (links
// followed) is no error and answers false; anything else of that name is.
// Throws std::filesystem::filesystem_error with the system's error; the second
// form sets `error` instead. (std::filesystem::create_directory.)
bool create_folder(const std::filesystem::path& path);
bool create_folder(const std::filesystem::path& path, std::error_code& error) noexcept;

// Creates the folder `path` and every missing folder above it; an existing
// folder is no error and answers false. Throws as create_folder does; the second
// form sets `error` instead. (std::filesystem::create_directories.)
bool create_folders(const std::filesystem::path& path);
bool create_folders(const std::filesystem::path& path, std::error_code& error) noexcept;

// Gives the file or folder at `from` the name `to`, replacing a file there in
// one step. Throws std::filesystem::filesystem_error. (std::filesystem::rename.)
void rename(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, with the system's error in `error` instead.
void rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) noexcept;

// Removes `path` with everything below it (a link itself, not what it names);
// answers how many entries went, the system's error in `error`. Nothing there is
// no error. (std::filesystem::remove_all.)
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& error) noexcept;

// Sets the permissions of what `path` names (links followed) to `mode`; the
// system's error in `error`. (std::filesystem::permissions.)
void set_permissions(const std::filesystem::path& path, std::filesystem::perms mode,
                     std::error_code& error) noexcept;

// Swaps the names `a` and `b` in one step (Linux: renameat2 with
// RENAME_EXCHANGE): both must exist, on one file system, and at no moment does
// either name lack a file or folder. Answers the system's error as it is:
// invalid_argument (EINVAL) or function_not_supported (ENOSYS) where the file
// system or the kernel cannot exchange, so that the caller can fall back.
std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

// Creates a new folder inside `parent` whose name is `prefix` followed by a
// unique tail, with access for its owner only, and answers its path. The name
// is never one that existed before. Throws std::filesystem::filesystem_error
// with the system's error (a parent that is missing or not writable).
std::filesystem::path make_private_dir(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace platform::file

/*
 * Writes a file under a hidden temporary name and gives it its real name only once its contents
 * are complete and on disk. OutputFile::Create opens the folder and the temporary, WriteAt fills
 * it while keeping a running CRC and the first error, Seal syncs, checks and closes it, and Place
 * renames it. The order matters: Place refuses a file that was not sealed, and the destructor
 * deletes a temporary that was not placed. Files can share an OutputFolder, whose one directory
 * handle serves for creating, renaming and syncing, and which knows the files that must not be
 * replaced.
 */
#include "media/output_file.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace vcli {
namespace {

namespace fs = std::filesystem;

// With two dots, a 10-character tag and the 5-character suffix added, the longest temporary name
// is 200 + 17 = 217 bytes.
constexpr size_t MAX_TEMP_STEM = 200;  // of a temporary file's name, below the usual 255
constexpr char TEMP_SUFFIX[] = ".part";
constexpr size_t TAG_LENGTH = 10;
// A file is read back for its CRC in chunks of this many bytes.
constexpr size_t READ_BACK_CHUNK = size_t{1} << 20;

ssize_t SystemWrite(int fd, const void* data, size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}
// WriteAt loads this once per call, so a replacement takes effect from the next call on.
std::atomic<FileWriteFn> g_write{SystemWrite};

std::string Os(int err) {
  return std::strerror(err);
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// Device and inode together identify a file whatever path or hard link leads to it.
FileId IdOfStat(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

// Any name other than "full", the empty one included, selects the CRC check.
WriteCheck WriteCheckNamed(const std::string& name) {
  return name == "full" ? WriteCheck::kFull : WriteCheck::kCrc;
}

// Follows symbolic links, so a link has the identity of the file it points to. On failure `id` is
// left as it was.
bool IdOf(const std::string& path, FileId* id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *id = IdOfStat(st);
  return true;
}

OutputFolder::OutputFolder(fs::path folder, bool make, std::vector<FileId> keep)
    : path_(std::move(folder)), make_(make), keep_(std::move(keep)) {}

OutputFolder::~OutputFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens the folder once and returns the same handle afterwards; the lock lets several files ask at
// the same time. After a failure fd_ is still negative, so the next call tries again. An empty
// path means the current directory.
int OutputFolder::Open(std::string* why) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) return fd_;
  if (make_ && !path_.empty()) {
    std::error_code ec;
    fs::create_directories(path_, ec);
    if (ec) {
      *why = "cannot make the folder " + path_.string() + " (" + ec.message() + ")";
      return -1;
    }
  }
  // Read-only is enough to create in it and to sync it (a path-only handle
  // could not be synced).
  fd_ = ::open(path_.empty() ? "." : path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) *why = Os(errno);
  return fd_;
}

int OutputFolder::fd() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return fd_;
}

// Compares identities, not names, so an input reached by another path is still recognised. With
// `follow` false a symbolic link counts as itself, and a name that does not exist is not kept.
bool OutputFolder::Keeps(const std::string& name, bool follow) const {
  if (keep_.empty()) return false;
  struct stat st {};
  if (::fstatat(fd(), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
  return std::find(keep_.begin(), keep_.end(), IdOfStat(st)) != keep_.end();
}

int CreateTemp(int dir_fd, const std::string& target_name, std::string* temp_name) {
  static const char DIGITS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Short enough that any name the file system takes has a temporary too.
  const std::string name = target_name.substr(0, MAX_TEMP_STEM);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tag;
    // sizeof counts the terminating zero as well, so the modulus is 36, the number of usable
    // characters.
    for (size_t i = 0; i < TAG_LENGTH; ++i) tag += DIGITS[random() % (sizeof DIGITS - 1)];
    *temp_name = "." + name + "." + tag + TEMP_SUFFIX;
    // O_EXCL makes the call fail rather than open something that already has the name. Reading is
    // asked for too, because Seal reads the file back through this descriptor.
    const int fd = ::openat(dir_fd, temp_name->c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a name already taken is worth another tag. Any other error goes back at once, with
    // errno intact for the caller's message.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Undoes the naming in CreateTemp, or returns an empty string for a name of another shape.
// ".movie.mkv.abcdefghij.part" has 26 characters, so `dot` is 26 - 5 - 10 - 1 = 10 and characters
// 1 to 9 give "movie.mkv". A target longer than 200 bytes comes back cut to 200.
std::string TargetOfTemp(const std::string& file_name) {
  const size_t suffix = sizeof TEMP_SUFFIX - 1;
  const size_t framing = 1 + 1 + TAG_LENGTH + suffix;  // ".", "." + tag, ".part"
  if (file_name.size() <= framing || file_name[0] != '.' ||
      file_name.compare(file_name.size() - suffix, suffix, TEMP_SUFFIX) != 0) {
    return "";
  }
  const size_t dot = file_name.size() - suffix - TAG_LENGTH - 1;
  if (file_name[dot] != '.') return "";
  return file_name.substr(1, dot - 1);
}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path, std::string* error,
                                               std::shared_ptr<OutputFolder> folder) {
  const fs::path target(path);
  if (!folder) folder = std::make_shared<OutputFolder>(target.parent_path());
  std::string why;
  const int dir = folder->Open(&why);
  if (dir < 0) {
    *error = "cannot write " + path + ": " + why;
    return nullptr;
  }
  const std::string name = target.filename().string();
  std::string temp;
  const int fd = CreateTemp(dir, name, &temp);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + Os(errno);
    return nullptr;
  }
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(folder), path, name, temp, fd));
}

OutputFile::OutputFile(std::shared_ptr<OutputFolder> folder, std::string path, std::string name,
                       std::string temp, int fd)
    : folder_(std::move(folder)),
      path_(std::move(path)),
      name_(std::move(name)),
      temp_(std::move(temp)),
      fd_(fd) {}

// After Seal the descriptor is already closed and fd_ is -1. The temporary goes unless Place has
// dealt with it, so failed and stopped runs leave none behind.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlinkat(folder_->fd(), temp_.c_str(), 0);
}

std::string OutputFile::Failure(const std::string& why) const {
  return "cannot write " + path_ + ": " + why;
}

// Returns fewer bytes than asked only after a failure. The error sticks: later calls write nothing
// and return 0, and Seal reports it.
size_t OutputFile::WriteAt(const void* data, size_t size, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  const FileWriteFn write_fn = g_write.load();
  while (done < size && failure_ == 0) {
    const auto at = static_cast<off_t>(offset + static_cast<int64_t>(done));
    const ssize_t n = write_fn(fd_, p + done, size - done, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = n < 0 ? errno : ENOSPC;  // no progress at all: the disk is full
      break;
    }
    // What the file must hold, as the caller handed it over.
    if (in_order_ && at == end_) {
      crc_ = libdeflate_crc32(crc_, p + done, static_cast<size_t>(n));
    } else {
      // A write anywhere but at the end breaks the running CRC for good. After 100 bytes at offset
      // 0, 8 more at offset 4 clear the flag, and later appends do not set it again.
      in_order_ = false;
    }
    done += static_cast<size_t>(n);
    // A patch inside the file must not pull the end back, hence the maximum.
    end_ = std::max(end_, static_cast<int64_t>(at) + n);
  }
  return done;
}

// fchmod is not subject to the umask, unlike the mode given at creation. It needs the open
// descriptor, so it has to be called before Seal, which reports its failure.
void OutputFile::SetMode(unsigned mode) {
  if (failure_ == 0 && ::fchmod(fd_, static_cast<mode_t>(mode)) != 0) failure_ = errno;
}

// Runs the checks in order until one fills `why`, and success is judged by `why` alone, so a
// `verify` that returns false must give a reason. The descriptor is closed on every path, which
// makes this the end of writing.
bool OutputFile::Seal(const std::function<bool(int, int64_t, std::string*)>& verify,
                      std::string* error) {
  std::string why;
  struct stat st {};
  if (failure_ != 0) {
    why = Os(failure_);
  } else if (::fsync(fd_) != 0 || ::fstat(fd_, &st) != 0) {
    why = Os(errno);
  } else if (st.st_size != end_) {
    why = "the file holds " + std::to_string(st.st_size) + " of its " + std::to_string(end_) +
          " bytes";
  } else if (!verify || verify(fd_, end_, &why)) {
    // Whatever the writer checked, the bytes must be those written; a file
    // patched behind its end keeps no CRC of what it holds.
    if (in_order_) ReadsBackAsWritten(&why);
  }
  // Closed before it takes its name: a file system may report a lost write
  // only here.
  const int closed = ::close(fd_);
  // Keeps the destructor from closing the number again, as it may belong to another file by then.
  fd_ = -1;
  if (why.empty() && closed != 0) why = Os(errno);
  if (!why.empty()) {
    *error = Failure(why);
    return false;
  }
  sealed_ = true;
  return true;
}

// Reads exactly end_ bytes; a file of 2.5 MiB takes chunks of 1, 1 and 0.5 MiB when no read comes
// up short.
bool OutputFile::ReadsBackAsWritten(std::string* why) const {
  std::vector<unsigned char> chunk(static_cast<size_t>(std::min<int64_t>(end_, READ_BACK_CHUNK)));
  uint32_t crc = 0;
  for (int64_t at = 0; at < end_;) {
    const size_t want = std::min(static_cast<size_t>(end_ - at), chunk.size());
    const ssize_t n = ::pread(fd_, chunk.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = "it does not read back (" + (n < 0 ? Os(errno) : "it ends early") + ")";
      return false;
    }
    // The CRC continues from the previous value, so the chunks need not match the pieces in which
    // the file was written.
    crc = libdeflate_crc32(crc, chunk.data(), static_cast<size_t>(n));
    at += n;
  }
  if (crc == crc_) return true;
  *why = "it does not read back as written (CRC-32 " + Hex(crc) + ", written " + Hex(crc_) + ")";
  return false;
}

// True means the temporary name is dealt with, either renamed or, with `existed` set, deleted in
// favour of the file already there.
bool OutputFile::Rename(const Placing& placing, bool* existed, std::string* why) {
  const int dir = folder_->fd();
  if (placing.replace) {
    if (::renameat(dir, temp_.c_str(), dir, name_.c_str()) == 0) return true;
    *why = Os(errno);
    return false;
  }
  int rc = ::renameat2(dir, temp_.c_str(), dir, name_.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without a no-replace rename: a hard link fails alike.
    rc = ::linkat(dir, temp_.c_str(), dir, name_.c_str(), 0);
    // After the link both names lead to the same file, so removing the temporary one completes the
    // move.
    if (rc == 0) ::unlinkat(dir, temp_.c_str(), 0);
  }
  if (rc == 0) return true;
  if (errno == EEXIST) {
    *existed = true;
    ::unlinkat(dir, temp_.c_str(), 0);
    return true;
  }
  *why = Os(errno);
  return false;
}

Placed OutputFile::Place(const Placing& placing, std::string* error) {
  if (!sealed_) {
    *error = Failure("internal: placed before it was sealed");
    return Placed::kFailed;
  }
  // The last point at which a stop has an effect; after the rename the file is in place.
  if (placing.stop && placing.stop()) return Placed::kStopped;  // the temporary goes with this
  // Needed only when replacing, since the other way of renaming leaves an existing file alone.
  if (placing.replace && folder_->Keeps(name_)) {
    *error = Failure("it is one of the files this run reads");
    return Placed::kFailed;
  }
  bool existed = false;
  std::string why;
  if (!Rename(placing, &existed, &why)) {
    *error = Failure(why);
    return Placed::kFailed;
  }
  // Set for a kept file too, because Rename has already deleted the temporary.
  placed_ = true;
  if (existed) return Placed::kKept;
  // The folder's entry for the renamed file reaches the disk too; some file
  // systems cannot sync a folder.
  if (::fsync(folder_->fd()) != 0 && errno != EINVAL) {
    *error = Failure(Os(errno));
    // The file already has its name and stays there; what is not assured is that the folder's new
    // entry survives a crash.
    return Placed::kFailed;
  }
  return Placed::kPlaced;
}

// Tests the folder by creating and deleting a small temporary in it, without making any missing
// folders.
bool CheckWritableFolder(const std::string& path, std::string* error) {
  std::error_code ec;
  const fs::path target(path);
  fs::path folder = target.parent_path();
  // The nearest folder that exists: the others are made when the file is.
  while (!folder.empty() && !fs::exists(fs::symlink_status(folder, ec))) {
    // For "out/a/b.mkv" with only "out" present this stops at "out". If nothing on a relative path
    // exists it ends empty, which stands for the current directory.
    folder = folder.parent_path();
  }
  const fs::path base = folder.empty() ? fs::path(".") : folder;
  const long name_max = ::pathconf(base.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 where there is no limit or none is known, and the length test is then
  // skipped.
  if (name_max > 0 && target.filename().string().size() > static_cast<size_t>(name_max)) {
    *error = "cannot write " + path + ": " + Os(ENAMETOOLONG);
    return false;
  }
  const int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string temp;
  const int fd = dir < 0 ? -1 : CreateTemp(dir, "probe", &temp);
  // Saved at once, because the close and unlink calls below may change errno before the message is
  // made.
  const int err = errno;
  if (fd >= 0) {
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
  }
  if (dir >= 0) ::close(dir);
  if (fd < 0) {
    *error = "cannot write in the folder " + base.string() + ": " + Os(err);
    return false;
  }
  return true;
}

// A null pointer restores the system's own write.
void SetFileWriteForTesting(FileWriteFn write) {
  g_write.store(write ? write : SystemWrite);
}

}  // namespace vcli

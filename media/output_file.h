// Files written whole or not at all, for every output: frames, movies,
// contact sheets and the farm's files. A file is written into a temporary
// created exclusively in its folder, through one checked write loop that
// keeps a CRC-32 of the bytes; it is synced, measured and read back through
// the descriptor that wrote it, its bytes against that CRC (and, where its
// writer can tell and is asked to, decoded whole); only then is it renamed
// onto its name and the folder synced. The folder is opened once and every step is taken relative
// to that handle, so a folder swapped for a link meanwhile is never followed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vcli {

// Asked just before a finished file takes its name: true once the run is to
// stop, so that the file is dropped instead.
using StopFn = std::function<bool()>;

// A file by its device and inode, whatever name leads to it.
struct FileId {
  uint64_t device = 0, inode = 0;
  bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};
// The file `path` leads to, links followed; false when there is none.
bool IdOf(const std::string& path, FileId* id);

// The folder a run's files go to, opened once, at the first Open.
class OutputFolder {
 public:
  // `folder` empty is the working folder; with `make`, it and its parents
  // are made where missing. No output in it may replace one of the files of
  // `keep` (the files the run reads).
  explicit OutputFolder(std::filesystem::path folder, bool make = true,
                        std::vector<FileId> keep = {});
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // The folder's descriptor. The first call that succeeds opens it; later
  // calls return that handle, whatever the name has come to mean. -1 with
  // the reason (the system's error, and the folder where it was made).
  int Open(std::string* why);
  // The descriptor of an already open folder, else -1.
  int fd() const;
  const std::filesystem::path& path() const { return path_; }
  // Whether `name` in the opened folder is one of the files to keep: the
  // entry itself (which is what a rename replaces), or with `follow` what a
  // link there leads to.
  bool Keeps(const std::string& name, bool follow = false) const;

 private:
  std::filesystem::path path_;
  bool make_;
  std::vector<FileId> keep_;
  mutable std::mutex mutex_;
  int fd_ = -1;
};

// What is read back of a file before it takes its name: its bytes against
// the CRC of those written, or with kFull the file decoded whole too.
enum class WriteCheck { kCrc, kFull };
// Their names, as --verify-writes gives them.
constexpr const char* WRITE_CHECKS = "crc|full";
WriteCheck WriteCheckNamed(const std::string& name);

// How a finished file is checked and takes its name.
struct Placing {
  bool replace = true;  // false: a file already there is kept, this one dropped
  StopFn stop;          // asked last before the rename
  WriteCheck check = WriteCheck::kCrc;
};
enum class Placed { kPlaced, kKept, kStopped, kFailed };

// One output being written.
class OutputFile {
 public:
  // A temporary for `path` in `folder`, which must be the folder of `path`
  // (null: a folder of its own). Null with "cannot write PATH: why".
  static std::unique_ptr<OutputFile> Create(const std::string& path, std::string* error,
                                            std::shared_ptr<OutputFolder> folder = nullptr);
  // An unplaced temporary is removed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data` at `offset`, continuing short writes; the bytes
  // written. The first failure is kept and later writes do nothing; a write
  // that makes no progress is taken for a full disk.
  size_t WriteAt(const void* data, size_t size, int64_t offset);
  int failure() const { return failure_; }  // errno of the first failed write, or 0
  int64_t end() const { return end_; }      // the length the file must have
  int fd() const { return fd_; }            // for reading the file back
  // Gives the file these permission bits in place of 0644 less the umask; a
  // failure is kept as a failed write is.
  void SetMode(unsigned mode);

  // Syncs the file and checks that it holds every byte written, then
  // `verify` (given the descriptor and the length) when there is one, then,
  // for a file written from its start to its end in order, that its bytes
  // read back have the CRC of those written (a file patched behind its end,
  // as movie containers are, has its length checked only). False with a
  // message; the file stays unplaced.
  bool Seal(const std::function<bool(int fd, int64_t size, std::string* why)>& verify,
            std::string* error);
  // Renames a sealed file onto its name and syncs the folder.
  Placed Place(const Placing& placing, std::string* error);

  const std::string& path() const { return path_; }
  // "cannot write PATH: why", the one wording of every output's failure.
  std::string Failure(const std::string& why) const;

 private:
  OutputFile(std::shared_ptr<OutputFolder> folder, std::string path, std::string name,
             std::string temp, int fd);
  bool Rename(const Placing& placing, bool* existed, std::string* why);
  // The bytes read back through the descriptor have the CRC of those written.
  bool ReadsBackAsWritten(std::string* why) const;

  std::shared_ptr<OutputFolder> folder_;
  std::string path_, name_, temp_;  // as given; its name in the folder; the temporary's
  int fd_ = -1;
  int failure_ = 0;
  int64_t end_ = 0;
  uint32_t crc_ = 0;  // CRC-32 of the bytes written, while in order
  bool in_order_ = true;
  bool sealed_ = false;
  bool placed_ = false;
};

// A new temporary for a file named `target_name`, created exclusively in the
// folder `dir_fd` (never through a link planted at its name), hidden by a
// leading dot, with mode 0644 less the umask. Its descriptor and *temp_name,
// or -1 with errno set.
int CreateTemp(int dir_fd, const std::string& target_name, std::string* temp_name);

// The name of the file a temporary of ours stands for ("f.png" for a
// temporary of "f.png"), or "" when `file_name` is not one. Names longer than
// a temporary keeps come back cut short.
std::string TargetOfTemp(const std::string& file_name);

// Whether a file can be created where `path` would be written: its folder, or
// the nearest one of its parents that exists when it is still to be made.
// False with a message naming that folder and the system's error.
bool CheckWritableFolder(const std::string& path, std::string* error);

// Tests stand in for the system's positional write, to make writes short or
// fail as on a full disk; nullptr restores it. Every output writes through it.
using FileWriteFn = ssize_t (*)(int fd, const void* data, size_t size, off_t offset);
void SetFileWriteForTesting(FileWriteFn write);

}  // namespace vcli

/*
 * Builds, recognises and places temporary files. A name is a dot, up to 200 bytes of the target's
 * name, a dot, a ten-character tag and ".part"; CreateTempBeside composes it and TargetOfTemp
 * takes it apart by position, so the two must change together. A writer fills the descriptor it
 * gets, then calls PlaceFile and last SyncFolder, which makes the rename itself durable.
 */
#include "media/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace vcli {
namespace {

namespace fs = std::filesystem;

constexpr size_t MAX_TEMP_STEM = 200;  // of a temporary file's name, below the usual 255
constexpr char TEMP_SUFFIX[] = ".part";
constexpr size_t TAG_LENGTH = 10;

}  // namespace

int CreateTempBeside(const fs::path& target, fs::path* temp) {
  static const char DIGITS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Short enough that any name the file system takes has a temporary too.
  const std::string name = target.filename().string().substr(0, MAX_TEMP_STEM);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tag;
    for (size_t i = 0; i < TAG_LENGTH; ++i) tag += DIGITS[random() % (sizeof DIGITS - 1)];
    *temp = target.parent_path() / ("." + name + "." + tag + TEMP_SUFFIX);
    const int fd = ::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a taken name is worth another tag; other errors would repeat, so they go back at once
    // with errno intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

std::string TargetOfTemp(const std::string& file_name) {
  const size_t suffix = sizeof TEMP_SUFFIX - 1;
  const size_t framing = 1 + 1 + TAG_LENGTH + suffix;  // ".", "." + tag, ".part"
  if (file_name.size() <= framing || file_name[0] != '.' ||
      file_name.compare(file_name.size() - suffix, suffix, TEMP_SUFFIX) != 0) {
    return "";
  }
  // Counted from the end, as the target's name may hold dots itself: ".f.png.abcdefghij.part" has
  // 22 characters, so dot is 6 and characters 1 to 5 give "f.png".
  const size_t dot = file_name.size() - suffix - TAG_LENGTH - 1;
  if (file_name[dot] != '.') return "";
  return file_name.substr(1, dot - 1);
}

bool PlaceFile(const fs::path& temp, const fs::path& target, bool* existed, std::string* error) {
  if (!existed) {
    if (std::rename(temp.c_str(), target.c_str()) == 0) return true;
    *error = std::strerror(errno);
    return false;
  }
  int rc = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // link also fails with EEXIST on a taken name, so the check below serves both ways.
    rc = link(temp.c_str(), target.c_str());
    if (rc == 0) unlink(temp.c_str());
  }
  if (rc == 0) return true;
  if (errno == EEXIST) {
    *existed = true;
    unlink(temp.c_str());
    return true;
  }
  *error = std::strerror(errno);
  return false;
}

bool SyncFolder(const fs::path& folder, std::string* error) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;  // nothing to sync through; the rename itself stands
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot
  if (!ok) *error = std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace vcli

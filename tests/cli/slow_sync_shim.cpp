// Preloaded into the renderer by end-to-end tests, to hold it inside the last
// step of writing a file: fsync of a file whose name (as /proc shows the
// descriptor) holds VELLTRACE_TEST_SLOW_SYNC first creates the file named by
// VELLTRACE_TEST_SLOW_SYNC_MARK, then waits a few seconds, then syncs. With
// VELLTRACE_TEST_CHANGE_AT_SYNC, the sync of a file whose name holds it first
// changes the byte in its middle, as a disk that lost what it was given.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int HOLD_SECONDS = 3;

bool Matches(int fd, const char* variable) {
  const char* want = std::getenv(variable);
  if (!want || !*want) return false;
  char link[64], name[4096] = {};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, name, sizeof name - 1);
  return n > 0 && std::strstr(name, want) != nullptr;
}

void Hold() {
  if (const char* mark = std::getenv("VELLTRACE_TEST_SLOW_SYNC_MARK")) {
    close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  // A signal cuts a sleep short; the hold lasts its time all the same.
  timespec left{HOLD_SECONDS, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void ChangeTheMiddleByte(int fd) {
  const off_t middle = lseek(fd, 0, SEEK_END) / 2;
  unsigned char byte = 0;
  if (pread(fd, &byte, 1, middle) != 1) return;
  byte ^= 0x10;
  if (pwrite(fd, &byte, 1, middle) != 1) std::abort();
}

}  // namespace

extern "C" int fsync(int fd) {
  using SyncFn = int (*)(int);
  static const auto real = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fsync"));
  if (Matches(fd, "VELLTRACE_TEST_CHANGE_AT_SYNC")) ChangeTheMiddleByte(fd);
  if (Matches(fd, "VELLTRACE_TEST_SLOW_SYNC")) Hold();
  return real(fd);
}

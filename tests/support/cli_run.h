// Running the real velltrace command as a user does, for the end-to-end tests:
// spawned in a folder of the test's own, its output and status kept, and the
// pictures it writes read back as stored.
#pragma once

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vcli_test {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `address_space`, when given, limits the child's memory (RLIMIT_AS), bytes.
inline pid_t Spawn(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
                   const fs::path& err, rlim_t address_space = 0) {
  // Built before the fork: the child of a threaded process may not allocate
  // (another thread may have held the allocator's lock), only exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(VELLTRACE_CLI));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (address_space) {
      const rlimit limit{address_space, address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (chdir(cwd.c_str()) != 0) _exit(127);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(o, 1);
    dup2(e, 2);
    dup2(null_in, 0);
    execv(VELLTRACE_CLI, argv.data());
    _exit(127);
  }
  return pid;
}

inline int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every file below `dir`, relative to it.
// Named without looking at them again: a running render may rename or
// remove a file between the listing and the name.
inline std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::error_code ec;
    if (e.is_regular_file(ec)) out.insert(e.path().lexically_relative(dir).string());
  }
  return out;
}

struct Picture {
  int width = 0, height = 0, channels = 0;
  std::string format;
  OIIO::TypeDesc type;
  std::vector<float> f;  // as stored (PNG straight, EXR premultiplied), in the file's units
};

// Reads a file's samples as they are stored: PNG values in 0..255 or
// 0..65535 without premultiplying, EXR floats untouched.
inline Picture Load(const fs::path& path) {
  Picture p;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) return p;
  const OIIO::ImageSpec& s = in->spec();
  p.width = s.width;
  p.height = s.height;
  p.channels = s.nchannels;
  p.format = in->format_name();
  p.type = s.format;
  const size_t n = static_cast<size_t>(s.width) * s.height * s.nchannels;
  if (s.format == OIIO::TypeDesc::UINT8) {
    std::vector<uint8_t> v(n);
    in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::UINT8, v.data());
    p.f.assign(v.begin(), v.end());
  } else if (s.format == OIIO::TypeDesc::UINT16) {
    std::vector<uint16_t> v(n);
    in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::UINT16, v.data());
    p.f.assign(v.begin(), v.end());
  } else {
    p.f.resize(n);
    in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::FLOAT, p.f.data());
  }
  return p;
}

// A file's display window as floats, zero outside its data window: what a
// viewer shows of it, however little of it is stored.
inline Picture LoadDisplayWindow(const fs::path& path) {
  Picture p;
  auto in = OIIO::ImageInput::open(path.string());
  if (!in) return p;
  const OIIO::ImageSpec& s = in->spec();
  std::vector<float> data(static_cast<size_t>(s.width) * s.height * s.nchannels);
  if (!in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::FLOAT, data.data())) return p;
  p.width = s.full_width;
  p.height = s.full_height;
  p.channels = s.nchannels;
  p.format = in->format_name();
  p.type = s.format;
  p.f.assign(static_cast<size_t>(p.width) * p.height * p.channels, 0.0f);
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const int fx = s.x + x - s.full_x, fy = s.y + y - s.full_y;
      if (fx < 0 || fy < 0 || fx >= p.width || fy >= p.height) continue;
      for (int c = 0; c < s.nchannels; ++c) {
        p.f[(static_cast<size_t>(fy) * p.width + fx) * p.channels + c] =
            data[(static_cast<size_t>(y) * s.width + x) * s.nchannels + c];
      }
    }
  }
  return p;
}

inline bool Save(const fs::path& path, int w, int h, OIIO::TypeDesc type, const void* data) {
  auto out = OIIO::ImageOutput::create(path.string());
  if (!out) return false;
  OIIO::ImageSpec spec(w, h, 4, type);
  spec.alpha_channel = 3;
  spec.attribute("oiio:UnassociatedAlpha", 1);
  const bool ok = out->open(path.string(), spec) && out->write_image(type, data);
  return out->close() && ok;
}

class Velltrace : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    root_ = fs::temp_directory_path() / ("velltrace_e2e_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(root_);
    work_ = root_ / "work";
    fs::create_directories(work_);
    fs::create_directories(root_ / "logs");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(root_);
  }

  Result Run(const std::vector<std::string>& args, rlim_t address_space = 0) {
    Result r;
    const fs::path out = root_ / "logs" / "stdout", err = root_ / "logs" / "stderr";
    r.status = Wait(Spawn(args, work_, out, err, address_space));
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // Runs on a terminal of its own, 24 rows by `columns`: `out` gets all it
  // drew there, both streams, as the terminal received them.
  Result RunOnTerminal(const std::vector<std::string>& args, unsigned short columns = 80) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VELLTRACE_CLI));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pty = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    Result r;
    const pid_t pid = forkpty(&pty, nullptr, nullptr, &size);
    if (pid < 0) return r;
    if (pid == 0) {
      if (chdir(work_.c_str()) != 0) _exit(127);
      execv(VELLTRACE_CLI, argv.data());
      _exit(127);
    }
    char buf[4096];
    for (ssize_t n; (n = read(pty, buf, sizeof buf)) > 0;)
      r.out.append(buf, static_cast<size_t>(n));
    close(pty);
    r.status = Wait(pid);
    return r;
  }

  fs::path root_, work_;
};

// A small file system of its own (tmpfs), to fill up. Mounting needs root and
// mount rights: where they are missing, reason() says so and tests skip.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const std::string& size, bool read_only = false) : at_(at) {
    fs::create_directories(at);
    const std::string options = "size=" + size + ",mode=0755";
    const unsigned long flags = MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    if (mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) != 0) {
      reason_ = "cannot mount a small tmpfs at " + at.string() + " (" + std::strerror(errno) +
                "): the full-disk cases need root and the right to mount";
    }
  }
  ~SmallDisk() {
    if (reason_.empty()) umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  // Takes every free byte with one file, `name`.
  void Fill(const std::string& name) const {
    const int fd = open((at_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }

 private:
  fs::path at_;
  std::string reason_;
};

}  // namespace vcli_test

// Running the real velltrace command as a user does, for the end-to-end tests:
// spawned in a folder of the test's own, its output and status kept, and the
// pictures it writes read back as stored.
#pragma once

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vcli_test {

namespace fs = std::filesystem;

// Filled by Velltrace::Run. The -1 start value cannot be mistaken for a real outcome, since Wait
// gives an exit code from 0 to 255 or 128 plus a signal number.
struct Result {
  int status = -1;
  std::string out, err;
};

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// not as an error.
inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns at once in the parent, so the caller must pass the pid to Wait before reading `out` or
// `err`. The arguments go straight to execv with no shell between, so spaces, # and % arrive as
// typed.
inline pid_t Spawn(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
                   const fs::path& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The folder changes before anything is opened, so relative log paths, or a relative
    // VELLTRACE_CLI, would be looked up from `cwd`. Failures leave through _exit, which skips the
    // test program's exit handlers and its copied stdio buffers.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(o, 1);
    dup2(e, 2);
    dup2(null_in, 0);
    // These pointers borrow from `args`, which the child keeps until execv replaces it. The list
    // must end in a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VELLTRACE_CLI));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VELLTRACE_CLI, argv.data());
    _exit(127);
  }
  return pid;
}

inline int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // Folds both endings into one number as shells do: exit code 3 stays 3, and death by signal 9
  // becomes 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every file below `dir`, relative to it.
inline std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are not listed, so an empty one goes unseen. The set sorts the names, so the walk's
    // order does not matter to a comparison.
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// Samples are interleaved, `channels` to a pixel, row after row. A width of 0 means the file could
// not be opened.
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
  // Without this hint OpenImageIO multiplies colour by alpha as it reads a PNG.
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
  // Integer files are read in their own type and then widened. Asking for FLOAT directly would
  // scale them, turning 255 into 1.0.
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

// `data` holds four interleaved channels of `type`, alpha last and colour not premultiplied.
inline bool Save(const fs::path& path, int w, int h, OIIO::TypeDesc type, const void* data) {
  auto out = OIIO::ImageOutput::create(path.string());
  if (!out) return false;
  OIIO::ImageSpec spec(w, h, 4, type);
  spec.alpha_channel = 3;
  spec.attribute("oiio:UnassociatedAlpha", 1);
  const bool ok = out->open(path.string(), spec) && out->write_image(type, data);
  // close() comes first in the expression so that it runs even when the write failed; `ok` still
  // carries that failure.
  return out->close() && ok;
}

class Velltrace : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Parameterised tests have slashes in their names, which would otherwise become nested
    // folders.
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    root_ = fs::temp_directory_path() / ("velltrace_e2e_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(root_);
    work_ = root_ / "work";
    fs::create_directories(work_);
    // The logs sit beside work_, not in it, so a listing of work_ shows just what the command left
    // there.
    fs::create_directories(root_ / "logs");
  }
  void TearDown() override {
    // A failed test keeps its folder for inspection.
    if (!HasFailure()) fs::remove_all(root_);
  }

  // Blocks until the command ends. Each run truncates the two logs, but an earlier Result keeps
  // its own copy of the text.
  Result Run(const std::vector<std::string>& args) {
    Result r;
    const fs::path out = root_ / "logs" / "stdout", err = root_ / "logs" / "stderr";
    r.status = Wait(Spawn(args, work_, out, err));
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  fs::path root_, work_;
};

}  // namespace vcli_test

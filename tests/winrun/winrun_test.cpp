// The Windows library against the native build: the end-to-end program built
// for Windows runs under wine (the Windows loader opens Mirevo.aex and finds
// its descriptor), the native one runs here, and the two reports must agree
// byte for byte after both passed their own checks.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Outcome Execute(const std::string& command, const std::string& err_path) {
  Outcome run;
  FILE* pipe = popen((command + " 2>" + Quoted(err_path)).c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadFile(err_path);
  return run;
}

// Wine's view of a path on this system: the drive Z: is the root.
std::string WindowsPath(const std::string& path) {
  std::string w = "Z:" + path;
  for (char& c : w) {
    if (c == '/') c = '\\';
  }
  return w;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class WineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velltrace-wine-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The wine server outlives the program for a moment; let it go first.
    std::system(
        (Environment() + " " + Quoted(VELLTRACE_WINESERVER) + " -k >/dev/null 2>&1").c_str());
    std::system(
        (Environment() + " " + Quoted(VELLTRACE_WINESERVER) + " -w >/dev/null 2>&1").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Environment() const {
    // A prefix of our own; no debug output, and no offer to install
    // components the program does not use.
    return "WINEPREFIX=" + Quoted(dir_ + "/prefix") +
           " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' DISPLAY=";
  }
  std::string dir_;
};

TEST_F(WineRun, WindowsLibraryBehavesLikeTheNativeBuild) {
  const Outcome native = Execute(Quoted(VELLTRACE_NATIVE_RUNNER) + " " + Quoted(VELLTRACE_AEX) +
                                     " " + Quoted(VELLTRACE_NATIVE_MODULE),
                                 dir_ + "/native.err");
  ASSERT_EQ(native.status, 0) << native.out << native.err;

  const Outcome windows =
      Execute(Environment() + " " + Quoted(VELLTRACE_WINE) + " " +
                  Quoted(VELLTRACE_WINDOWS_RUNNER) + " " + Quoted(WindowsPath(VELLTRACE_AEX)),
              dir_ + "/windows.err");
  ASSERT_EQ(windows.status, 0) << windows.out << windows.err;

  EXPECT_EQ(native.out.find("FAILED"), std::string::npos) << native.out;
  EXPECT_NE(native.out.find("frame: float"), std::string::npos) << native.out;

  if (windows.out != native.out) {
    const std::vector<std::string> w = Lines(windows.out), n = Lines(native.out);
    size_t i = 0;
    while (i < w.size() && i < n.size() && w[i] == n[i]) ++i;
    ADD_FAILURE() << "the reports differ first at line " << i + 1
                  << ":\n  windows: " << (i < w.size() ? w[i] : "<end>")
                  << "\n  native:  " << (i < n.size() ? n[i] : "<end>");
  }
}

}  // namespace

// The one output every file goes through: its folder held by a handle, the
// run's own files never replaced, a stop honoured before the rename, and the
// one full-disk hook and wording for every kind of file.
#include "media/output_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "host/world.h"
#include "media/movie.h"
#include "tests/support/temp_folder.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

class Output : public TempFolder {
 protected:
  std::string Slurp(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::set<std::string> Names(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    return names;
  }
  // Writes `text` to `path` in `folder` and places it. The outcome, with *error.
  static Placed Put(const std::string& path, const std::string& text, const Placing& placing,
                    std::shared_ptr<OutputFolder> folder, std::string* error) {
    auto file = OutputFile::Create(path, error, std::move(folder));
    if (!file) return Placed::kFailed;
    file->WriteAt(text.data(), text.size(), 0);
    if (!file->Seal(nullptr, error)) return Placed::kFailed;
    return file->Place(placing, error);
  }
};

TEST_F(Output, TheFolderOpenedIsTheFolderWrittenWhateverItsNameComesToMean) {
  // The run's folder is moved aside, or removed, and a link to another
  // folder put at its name: files still go where the run opened, or fail.
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "moved aside");
    const fs::path out = dir_ / "out", aside = dir_ / "aside", other = dir_ / "other";
    fs::create_directories(other);
    std::ofstream(other / "f.txt") << "another folder's file";
    auto folder = std::make_shared<OutputFolder>(out);
    std::string error;
    ASSERT_EQ(Put((out / "e.txt").string(), "early", Placing(), folder, &error), Placed::kPlaced)
        << error;
    if (removed) {
      fs::remove_all(out);
    } else {
      fs::rename(out, aside);
    }
    fs::create_directory_symlink(other, out);
    const Placed placed = Put((out / "f.txt").string(), "late", Placing(), folder, &error);
    EXPECT_EQ(Slurp(other / "f.txt"), "another folder's file");
    EXPECT_EQ(Names(other), std::set<std::string>{"f.txt"});
    if (removed) {
      EXPECT_EQ(placed, Placed::kFailed);
      EXPECT_EQ(error, "cannot write " + (out / "f.txt").string() + ": No such file or directory");
    } else {
      EXPECT_EQ(placed, Placed::kPlaced) << error;
      EXPECT_EQ(Slurp(aside / "f.txt"), "late");
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST_F(Output, AFileTheRunReadsIsNeverReplacedAndAStopPlacesNothing) {
  std::ofstream(dir_ / "source.png") << "the layer's frame";
  fs::create_symlink(dir_ / "source.png", dir_ / "link.png");
  FileId source;
  ASSERT_TRUE(IdOf((dir_ / "source.png").string(), &source));
  auto folder = std::make_shared<OutputFolder>(dir_, true, std::vector<FileId>{source});
  std::string error;
  EXPECT_EQ(Put((dir_ / "source.png").string(), "output", Placing(), folder, &error),
            Placed::kFailed);
  EXPECT_EQ(error, "cannot write " + (dir_ / "source.png").string() +
                       ": it is one of the files this run reads");
  // A link to it is only a name: replacing the link leaves the file alone.
  EXPECT_EQ(Put((dir_ / "link.png").string(), "output", Placing(), folder, &error), Placed::kPlaced)
      << error;
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.png"));
  Placing stop;
  stop.stop = [] { return true; };
  EXPECT_EQ(Put((dir_ / "stopped.png").string(), "output", stop, folder, &error), Placed::kStopped);
  EXPECT_EQ(Slurp(dir_ / "source.png"), "the layer's frame");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"link.png", "source.png"}));
}

TEST_F(Output, BytesChangedBeforeTheSealAreFoundWhereTheFileWasWrittenInOrder) {
  // Pieces written one after another, changed on disk through the file's own
  // descriptor: the bytes read back are not those written. A file patched
  // behind its end (a movie's header) is held to its length only, and an
  // intact one places either way.
  const struct {
    const char* label;
    bool patched;  // its first bytes written again last
    bool changed;
    bool placed;
  } cases[] = {
      {"in order, intact", false, false, true},
      {"in order, changed", false, true, false},
      {"patched, intact", true, false, true},
  };
  for (const auto& c : cases) {
    const std::string path = (dir_ / "notes.txt").string();
    std::string error;
    auto file = OutputFile::Create(path, &error);
    ASSERT_TRUE(file) << error;
    file->WriteAt("head", 4, 0);
    file->WriteAt(" and tail", 9, 4);
    if (c.patched) file->WriteAt("HEAD", 4, 0);
    if (c.changed) {
      ASSERT_EQ(::pwrite(file->fd(), "T", 1, 9), 1);
    }
    const bool placed =
        file->Seal(nullptr, &error) && file->Place(Placing(), &error) == Placed::kPlaced;
    EXPECT_EQ(placed, c.placed) << c.label << ": " << error;
    if (c.placed) {
      EXPECT_EQ(Slurp(path), c.patched ? "HEAD and tail" : "head and tail") << c.label;
    } else {
      EXPECT_EQ(error.rfind("cannot write " + path + ": it does not read back as written", 0), 0u)
          << c.label << ": " << error;
    }
    file.reset();
    EXPECT_EQ(Names(dir_).size(), c.placed ? 1u : 0u) << c.label << ": a temporary was left";
    fs::remove(path);
  }
}

// ---- One full-disk hook and one wording for every kind of file ----------------------------

ssize_t NoProgress(int, const void*, size_t, off_t) {
  return 0;
}
ssize_t Full(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

class FullDisk : public Output {
 protected:
  void TearDown() override {
    SetFileWriteForTesting(nullptr);
    Output::TearDown();
  }
};

TEST_F(FullDisk, FailsAMovieAsItFailsAnyFileAndLeavesWhatWasThere) {
  const struct {
    const char* label;
    FileWriteFn write;
  } cases[] = {{"a full disk", Full}, {"a write that makes no progress", NoProgress}};
  vhost::World frame(16, 16, vhost::Depth::k8);
  for (const auto& c : cases) {
    for (const char* name : {"clip.mkv", "clip.mov", "notes.txt"}) {
      const std::string path = (dir_ / name).string(), label = std::string(c.label) + ", " + name;
      std::ofstream(path) << "from before";
      SetFileWriteForTesting(c.write);
      std::string error;
      bool ok = false;
      if (fs::path(name).extension() == ".txt") {
        ok = Put(path, "text", Placing(), nullptr, &error) == Placed::kPlaced;
      } else {
        auto movie = MovieWriter::Create(path, 16, 16, vhost::Depth::k8, 24, 1, &error);
        ok = movie && movie->Add(frame, &error) && movie->Finish(true, &error);
      }
      SetFileWriteForTesting(nullptr);
      EXPECT_FALSE(ok) << label;
      EXPECT_EQ(error, "cannot write " + path + ": No space left on device") << label;
      EXPECT_EQ(Slurp(path), "from before") << label;
      EXPECT_EQ(Names(dir_).size(), 1u) << label << ": a temporary was left";
      fs::remove(path);
    }
  }
}

TEST_F(Output, AMovieStoppedWhileItEndsIsNeverPlaced) {
  // Asked at every step of the end and then before the rename: the first
  // answer that says stop is honoured, whichever step it comes at.
  for (int asks_before_stop = 0; asks_before_stop < 100; ++asks_before_stop) {
    const std::string path = (dir_ / "clip.mp4").string();
    std::string error;
    auto movie = MovieWriter::Create(path, 64, 64, vhost::Depth::k8, 24, 1, &error);
    ASSERT_TRUE(movie) << error;
    vhost::World frame(64, 64, vhost::Depth::k8);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(movie->Add(frame, &error)) << error;
    int asked = 0;
    const StopFn stop = [&] { return asked++ >= asks_before_stop; };
    const bool ended = movie->End(stop, &error);
    Placing placing;
    placing.stop = stop;
    if (ended) {
      EXPECT_EQ(movie->Place(placing, &error), Placed::kStopped) << error;
    } else {
      EXPECT_EQ(error, "") << asks_before_stop;
    }
    movie.reset();
    EXPECT_TRUE(fs::is_empty(dir_)) << asks_before_stop;
    if (ended) return;  // every step has said stop once
  }
  ADD_FAILURE() << "the end never came";
}

}  // namespace
}  // namespace vcli

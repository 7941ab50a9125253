// Writing image files: straight colour kept, EXR premultiplied in the file, nothing left beside.
#include "media/image_write.h"

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "media/image_read.h"
#include "tests/support/temp_folder.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

// The tests work in dir_, which TempFolder supplies, and several count its entries. A temporary
// file left behind by a write then shows as one entry too many.
class ImageWrite : public TempFolder {};

// Binary mode keeps the bytes as stored, so two results can be compared for exact equality. A file
// that cannot be opened gives an empty string, because streaming its buffer inserts nothing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ImageWrite, PngAndTiffKeepStraightColourUnderLowAlpha) {
  Image im;
  im.Allocate(2, 1, SampleType::kU16);
  // Two RGBA pixels, the first almost clear and the second opaque. Premultiplied at alpha 3, 60000
  // would be stored as 60000 * 3 / 65535, about 3, and come back as 65535; 1000 would round to 0
  // and be lost.
  const uint16_t px[8] = {60000, 1000, 20, 3, 12345, 54321, 7, 65535};
  std::copy(px, px + 8, im.u16.begin());
  for (const char* name : {"a.png", "a.tif"}) {
    const std::string path = (dir_ / name).string();
    std::string error;
    ASSERT_TRUE(WriteImageAtomic(im, path, &error)) << error;
    Image back;
    ASSERT_TRUE(ReadImage(path, &back, &error)) << error;
    // Checked before the samples, because the comparison below looks only at the 16-bit vector.
    ASSERT_EQ(back.type, SampleType::kU16) << name;
    EXPECT_EQ(back.u16, im.u16) << name;  // alpha 3 would crush colour if premultiplied
  }
  // Nothing but the two files: the temporary names are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(ImageWrite, ExrIsPremultipliedInTheFileAndStraightInMemory) {
  Image im;
  im.Allocate(1, 1, SampleType::kF32);
  // The red sample follows the whole path: 0.8 * 0.5 = 0.4 goes into the file, and 0.4 / 0.5 = 0.8
  // comes back from ReadImage. Alpha itself stays 0.5 throughout.
  im.f32 = {0.8f, 0.4f, 0.2f, 0.5f};
  const std::string path = (dir_ / "a.exr").string();
  std::string error;
  ASSERT_TRUE(WriteImageAtomic(im, path, &error)) << error;
  // Opened with OpenImageIO directly, because ReadImage gives straight colour back and would hide
  // how the samples are stored.
  auto in = OIIO::ImageInput::open(path);
  ASSERT_TRUE(in);
  float raw[4];
  // The arguments are subimage 0, mip level 0 and channels 0 up to but not including 4, so `raw`
  // needs exactly four floats for this one pixel.
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, raw));
  EXPECT_FLOAT_EQ(raw[0], 0.4f);
  EXPECT_FLOAT_EQ(raw[3], 0.5f);
  Image back;
  ASSERT_TRUE(ReadImage(path, &back, &error)) << error;
  EXPECT_FLOAT_EQ(back.f32[0], 0.8f);
  EXPECT_FLOAT_EQ(back.f32[1], 0.4f);
}

TEST_F(ImageWrite, NeverReplacingLeavesAnExistingFileAsItWas) {
  Image im;
  im.Allocate(2, 2, SampleType::kU8);
  const std::string path = (dir_ / "a.png").string();
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("keep", f);
  std::fclose(f);
  std::string error;
  // Passing this pointer is what makes the call keep a file already at the path. The call then
  // still returns true, so a caller must look at the flag to know whether its image was written.
  bool existed = false;
  ASSERT_TRUE(WriteImageAtomic(im, path, &error, &existed)) << error;
  EXPECT_TRUE(existed);
  // Four bytes are the length of "keep": the image did not replace the text.
  EXPECT_EQ(fs::file_size(path), 4u);
  fs::remove(path);
  // With the name free the same call writes the image. It must also set the flag back to false,
  // since `existed` is still true from the call before.
  ASSERT_TRUE(WriteImageAtomic(im, path, &error, &existed)) << error;
  EXPECT_FALSE(existed);
  EXPECT_GT(fs::file_size(path), 4u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// ---- Nothing lost: every write checked, whatever the writer reports ----------

Image Ramp() {
  Image im;
  im.Allocate(40, 30, SampleType::kF32);
  // Values run from 0.00 to 1.00 in steps of 0.01 and start again after 101 samples. As 101 is not
  // a multiple of 4, the pattern shifts between channels, so alpha takes many values too. 40 x 30
  // pixels give 4800 samples.
  for (size_t i = 0; i < im.f32.size(); ++i) im.f32[i] = static_cast<float>(i % 101) / 100.0f;
  return im;
}

// Expects a kF32 image, since the loop runs over f32, with samples in 0..1 for the integer types.
// Conversion cuts the fraction off: 0.5 becomes 127 in 8 bits (127.5) and 32767 in 16 bits
// (32767.5). Only the size is taken over, not left and top.
Image AsType(const Image& f, SampleType type) {
  Image out;
  out.Allocate(f.width, f.height, type);
  for (size_t i = 0; i < f.f32.size(); ++i) {
    if (type == SampleType::kU8) out.u8[i] = static_cast<uint8_t>(f.f32[i] * 255);
    if (type == SampleType::kU16) out.u16[i] = static_cast<uint16_t>(f.f32[i] * 65535);
    if (type == SampleType::kF32) out.f32[i] = f.f32[i];
  }
  return out;
}

// Stand-ins for the system's write; each keeps a count of the bytes it let through.
std::atomic<size_t> g_passed{0};
// Stores at most 7 bytes a call and reports the true count, so the writer has to go on from where
// it stopped: 20 bytes take three calls of 7, 7 and 6.
ssize_t Trickle(int fd, const void* data, size_t size, off_t offset) {
  return ::pwrite(fd, data, std::min<size_t>(size, 7), offset);  // short, but honest
}
// Behaves like a disk with room for 256 bytes. A first write of 300 bytes stores 256 and says so;
// the next call fails with ENOSPC. The count lives in g_passed across calls, so it must be set to
// 0 before each use.
ssize_t FullAfter256(int fd, const void* data, size_t size, off_t offset) {
  if (g_passed >= 256) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t n = ::pwrite(fd, data, std::min<size_t>(size, 256 - g_passed), offset);
  g_passed += static_cast<size_t>(n);
  return n;
}
// Returns 0 without setting errno. A writer that simply retried would loop for ever, so it has to
// treat no progress as a failure and supply the reason itself.
ssize_t NoProgress(int, const void*, size_t, off_t) {
  return 0;
}
// Asked for 100 bytes it stores 50 and returns 100. The return value gives no hint of the loss, so
// it can be found only by looking at the file afterwards.
ssize_t LiesAboutTheEnd(int fd, const void* data, size_t size, off_t offset) {
  // Claims every byte, stores only the first half of each write.
  ::pwrite(fd, data, size / 2, offset);
  return static_cast<ssize_t>(size);
}

class WriteFault : public ImageWrite {
 protected:
  // The replaced write function is global to the process. A failed ASSERT leaves a test body
  // early, so it is reset here as well, or the tests that follow would write through it.
  void TearDown() override {
    SetFileWriteForTesting(nullptr);
    ImageWrite::TearDown();
  }
};

TEST_F(WriteFault, AFailedOrShortWriteLeavesTheTargetAsItWas) {
  const struct {
    const char* label;
    FileWriteFn write;
    const char* says;  // empty: the write succeeds
  } cases[] = {
      {"short writes that are continued", Trickle, ""},
      {"a full disk", FullAfter256, "No space left on device"},
      {"a write that makes no progress", NoProgress, "No space left on device"},
      {"a write that reports more than it stored", LiesAboutTheEnd, ""},
  };
  for (const char* ext : {"png", "tif", "exr"}) {
    // EXR is given floats and the other two formats 16-bit integers, the same pairing the other
    // tests here use.
    const SampleType type = std::string(ext) == "exr" ? SampleType::kF32 : SampleType::kU16;
    const Image image = AsType(Ramp(), type);
    for (const auto& c : cases) {
      // A folder for each format, so that the count of entries below is 1 whatever the other
      // formats left in dir_.
      const fs::path folder = dir_ / ext;
      fs::create_directories(folder);
      const std::string path = (folder / (std::string("frame.") + ext)).string();
      { std::ofstream(path) << "the frame from before"; }
      // Bytes passed in an earlier case would otherwise count against this one and the disk would
      // seem full too soon.
      g_passed = 0;
      SetFileWriteForTesting(c.write);
      std::string error;
      const bool ok = WriteImageAtomic(image, path, &error);
      // Reset before anything is checked, so that no other write goes through the faulty function.
      SetFileWriteForTesting(nullptr);
      const std::string label = std::string(ext) + ", " + c.label;
      // Chosen by the function and not by `says`, because LiesAboutTheEnd has an empty reason too
      // and yet must fail. For it the search for "" below matches at 0, so only the start of the
      // message is tested.
      if (c.write == Trickle) {
        ASSERT_TRUE(ok) << label << ": " << error;
        Image back;
        ASSERT_TRUE(ReadImage(path, &back, &error)) << label << ": " << error;
        EXPECT_EQ(back.width, 40) << label;
      } else {
        EXPECT_FALSE(ok) << label;
        // rfind with position 0 can match only at the very start, so this asks whether the message
        // begins with this text.
        EXPECT_EQ(error.rfind("cannot write " + path + ": ", 0), 0u) << label << ": " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << label << ": " << error;
        // The earlier text is 21 bytes long, and the target must still have that length after a
        // failed write.
        EXPECT_EQ(fs::file_size(path), std::string("the frame from before").size()) << label;
      }
      // Nothing beside it: the temporary file is gone either way.
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
          << label;
    }
  }
}

// Stand-ins that store every byte, report it, and then the disk holds
// something else: the file read back must be found out before it takes its
// name.
ssize_t StoreAll(int fd, const void* data, size_t size, off_t offset) {
  // pwrite may store less than asked, so this goes on until all is stored. The functions below
  // change bytes only after that, so what they damage is not a short write. A result of 0 or -1 is
  // passed on as it is.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, static_cast<const char*>(data) + done, size - done,
                               offset + static_cast<off_t>(done));
    if (n <= 0) return n;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}
// Flipping one bit guarantees that the byte differs: 0x89 becomes 0x99. Returns 1 on success, like
// the pwrite it ends with. The descriptor must be open for reading as well, or pread fails and the
// caller reports a failed write.
ssize_t Flip(int fd, off_t at) {
  unsigned char byte = 0;
  if (::pread(fd, &byte, 1, at) != 1) return -1;
  byte ^= 0x10;
  return ::pwrite(fd, &byte, 1, at);
}
ssize_t ChangesItsFirstByte(int fd, const void* data, size_t size, off_t offset) {
  const ssize_t n = StoreAll(fd, data, size, offset);
  // && binds before ?:, so -1 is returned only when this write starts the file and the flip
  // failed. Writes at other offsets are stored unchanged.
  return offset == 0 && Flip(fd, 0) != 1 ? -1 : n;
}
ssize_t ChangesAByteInItsMiddle(int fd, const void* data, size_t size, off_t offset) {
  const ssize_t n = StoreAll(fd, data, size, offset);
  // Unlike the function above this damages every write it handles, in a byte at half its length: a
  // write of 100 bytes at offset 200 has byte 250 changed.
  return Flip(fd, offset + static_cast<off_t>(size / 2)) != 1 ? -1 : n;
}
ssize_t LosesARange(int fd, const void* data, size_t size, off_t offset) {
  // A hole of zeros where 16 bytes in the middle should be, the length right.
  const size_t from = size / 2, to = std::min(size, from + 16);
  const char* p = static_cast<const char*>(data);
  if (StoreAll(fd, p, from, offset) < 0) return -1;
  const ssize_t n = StoreAll(fd, p + to, size - to, offset + static_cast<off_t>(to));
  return n < 0 ? n : static_cast<ssize_t>(size);
}
ssize_t CutShortAfterwards(int fd, const void* data, size_t size, off_t offset) {
  const ssize_t n = StoreAll(fd, data, size, offset);
  // A write of 100 bytes at offset 0 leaves 99. A later write at offset 100 grows the file again,
  // so after writes in order it is the last one that leaves the file a byte short.
  return ::ftruncate(fd, offset + static_cast<off_t>(size) - 1) != 0 ? -1 : n;
}

TEST_F(WriteFault, BytesThatChangeOnDiskAfterTheirWriteAreFoundUnderEitherCheck) {
  // Ends at the bracket, because the checksum that follows depends on the encoded bytes.
  const char* changed = "it does not read back as written (CRC-32 ";
  const struct {
    const char* label;
    FileWriteFn write;
    const char* crc_says;   // each check's reason; null: any
    const char* full_says;  // the decoder reads first
  } cases[] = {
      {"nothing changed", StoreAll, "", ""},
      {"its first byte changed", ChangesItsFirstByte, changed, "it does not read back as an image"},
      {"a byte in its middle changed", ChangesAByteInItsMiddle, changed, nullptr},
      {"16 bytes never stored", LosesARange, changed, nullptr},
      {"cut short after its write", CutShortAfterwards, "bytes", "bytes"},
  };
  for (const char* ext : {"png", "tif", "exr"}) {
    const SampleType type = std::string(ext) == "exr" ? SampleType::kF32 : SampleType::kU16;
    const Image image = AsType(Ramp(), type);
    const std::string path = (dir_ / (std::string("frame.") + ext)).string();
    for (const auto& c : cases) {
      // Both checks run on the same damage. The checksum notices any of these changes as bytes,
      // while the full check decodes the file, so its reason may depend on the format and on where
      // the damage fell.
      for (const WriteCheck check : {WriteCheck::kCrc, WriteCheck::kFull}) {
        const bool full = check == WriteCheck::kFull;
        const std::string label = std::string(ext) + ", " + c.label + (full ? ", full" : ", crc");
        const char* says = full ? c.full_says : c.crc_says;
        Placing placing;
        placing.check = check;
        SetFileWriteForTesting(c.write);
        std::string error;
        const Placed placed = WriteImage(image, path, placing, &error);
        SetFileWriteForTesting(nullptr);
        // `says` has three states: empty means the image must be placed, null means any reason
        // will do, and other text must appear in the message. Null has to be tested before it is
        // dereferenced.
        if (says && !*says) {
          EXPECT_EQ(placed, Placed::kPlaced) << label << ": " << error;
          // Removed so that the folder is empty for the next case, whose last check is that
          // nothing was left in it.
          fs::remove(path);
          continue;
        }
        EXPECT_EQ(placed, Placed::kFailed) << label;
        EXPECT_EQ(error.rfind("cannot write " + path + ": ", 0), 0u) << label << ": " << error;
        if (says) {
          EXPECT_NE(error.find(says), std::string::npos) << label << ": " << error;
        }
        // Covers the target and the temporary file together: as no file stood at the name before,
        // a failed write must leave neither.
        EXPECT_TRUE(fs::is_empty(dir_)) << label << ": something was left";
      }
    }
  }
}

TEST_F(ImageWrite, TheFileIsCreatedExclusivelyWithMode0644LessTheUmask) {
  const Image image = AsType(Ramp(), SampleType::kU8);
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "another user's file";
  // Links planted where a predictable temporary name would be, and at the
  // target itself: neither is followed.
  for (int serial = 0; serial < 64; ++serial) {
    // The names follow the pattern of process id and serial number that could be guessed
    // beforehand, for the first 64 serials. A writer that opened one without demanding a new file
    // would write through the link into `victim`.
    fs::create_symlink(victim, dir_ / (".f.png.part" + std::to_string(getpid()) + "-" +
                                       std::to_string(serial) + ".png"));
  }
  fs::create_symlink(victim, dir_ / "f.png");
  // With a mask of 0 the file shows exactly the mode that was asked for, 0644. With 027 below, the
  // group's write and the others' bits are taken away: 0644 & ~027 = 0640.
  const mode_t old = umask(0);
  std::string error;
  const bool ok = WriteImageAtomic(image, (dir_ / "f.png").string(), &error);
  umask(027);
  const bool ok2 = WriteImageAtomic(image, (dir_ / "g.png").string(), &error);
  // The mask belongs to the whole process, so it is put back before the ASSERT can leave the test.
  umask(old);
  ASSERT_TRUE(ok && ok2) << error;
  EXPECT_EQ(Slurp(victim), "another user's file");
  // The new file takes the name itself, so the link is gone and what it pointed to keeps its text.
  EXPECT_FALSE(fs::is_symlink(dir_ / "f.png"));
  EXPECT_EQ(fs::status(dir_ / "f.png").permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(dir_ / "g.png").permissions(), static_cast<fs::perms>(0640));
}

TEST_F(ImageWrite, WhatStandsAtTheNameIsNeverReadBack) {
  // A named pipe at the target's name: the file written is checked through
  // its own descriptor, so nothing waits for a writer at the other end.
  for (const char* name : {"f.png", "f.tif", "f.exr"}) {
    const fs::path path = dir_ / name;
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    const bool exr = path.extension() == ".exr";
    const Image typed = AsType(Ramp(), exr ? SampleType::kF32 : SampleType::kU16);
    std::string error;
    // Run on another thread, so that a write stuck on the pipe becomes a failed expectation after
    // 20 seconds and not a test that hangs.
    auto written = std::async(std::launch::async, [&] {
      Placing full;
      full.check = WriteCheck::kFull;
      // The first call meets the pipe and puts a regular file in its place; the second writes over
      // that file with the full check.
      return WriteImageAtomic(typed, path.string(), &error) &&
             WriteImage(typed, path.string(), full, &error) == Placed::kPlaced;
    });
    const bool waited = written.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    // Opening the other end releases a thread blocked in opening the pipe for reading; without
    // that, get() below would wait for ever. O_NONBLOCK keeps this open from blocking in its turn
    // when there is no reader.
    if (waited) ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets a reader go
    EXPECT_FALSE(waited) << name << ": the write waited on the pipe at its name";
    // get() waits for the thread to end, so `error` is read only once nothing writes to it.
    EXPECT_TRUE(written.get()) << name << ": " << error;
    EXPECT_TRUE(fs::is_regular_file(path)) << name;
    Image back;
    EXPECT_TRUE(ReadImage(path.string(), &back, &error)) << name << ": " << error;
  }
}

TEST_F(ImageWrite, AFolderThatCannotBeWrittenIsNamed) {
  std::ofstream(dir_ / "file") << "x";
  std::string error;
  // Neither a nor a/b exists. That is no obstacle, as the folder they would be made in can be
  // written.
  EXPECT_TRUE(CheckWritableFolder((dir_ / "a/b/f_0001.png").string(), &error)) << error;
  EXPECT_FALSE(fs::exists(dir_ / "a"));  // checking makes nothing
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A name as long as the file system takes is written; a longer one is named.
  const std::string longest = (dir_ / (std::string(250, 'a') + ".png")).string();
  EXPECT_TRUE(CheckWritableFolder(longest, &error)) << error;
  // The name is 250 + 4 = 254 bytes, just within the 255 that Linux file systems commonly allow. A
  // temporary name made by adding to it would not fit, so this also tests that the temporary name
  // is kept short.
  EXPECT_TRUE(WriteImageAtomic(AsType(Ramp(), SampleType::kU8), longest, &error)) << error;
  fs::remove(longest);
  EXPECT_FALSE(CheckWritableFolder(longest + "_too_long.png", &error));
  EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
  // Here a regular file stands where a folder is needed, so the system's reason is that it is not
  // a directory.
  EXPECT_FALSE(CheckWritableFolder((dir_ / "file/f_0001.png").string(), &error));
  EXPECT_EQ(error, "cannot write in the folder " + (dir_ / "file").string() + ": Not a directory");
}

// What the file's header and pixels say, as OpenImageIO reads them back.
struct ExrFile {
  OIIO::ImageSpec spec;
  std::vector<float> pixels;  // the data window, premultiplied as stored
};

// If the file cannot be opened the result stays at its defaults, with no pixels, so the caller's
// expectations fail on it without a crash. The buffer is sized by the data window, not by the
// larger display window.
ExrFile ReadExr(const std::string& path) {
  ExrFile f;
  auto in = OIIO::ImageInput::open(path);
  if (!in) return f;
  f.spec = in->spec();
  f.pixels.resize(f.spec.image_pixels() * static_cast<size_t>(f.spec.nchannels));
  in->read_image(0, 0, 0, f.spec.nchannels, OIIO::TypeDesc::FLOAT, f.pixels.data());
  return f;
}

TEST_F(ImageWrite, ExrKeepsItsWindowsStorageAndAttributesAsAsked) {
  Image im;
  im.Allocate(2, 1, SampleType::kF32);
  im.f32 = {16.0f, 0.5f, 0.25f, 1.0f, 2.0f, 1.0f, 0.0f, 0.5f};
  // left and top count from the corner of the display window, whose x starts at -1 here: the data
  // window begins at x = -1 + 3 = 2. full_y is left at 0, so y = 0 + 2 = 2.
  im.left = 3;
  im.top = 2;
  ExrOptions exr;
  exr.full_x = -1;
  exr.full_width = 10;
  exr.full_height = 6;
  exr.compression = "piz";
  exr.half = true;
  const int fps[2] = {25, 1};
  exr.attributes.add_or_replace(OIIO::ParamValue("FramesPerSecond", OIIO::TypeRational, 1, fps));
  exr.attributes.add_or_replace(OIIO::ParamValue("studio:shot", "sh010"));
  // Of another file: never copied over what this file is.
  exr.attributes.add_or_replace(OIIO::ParamValue("compression", "b44"));
  // A stale time from a source file must not end up as the time of this one.
  exr.attributes.add_or_replace(OIIO::ParamValue("DateTime", "1999:01:01 00:00:00"));
  exr.attributes.add_or_replace(OIIO::ParamValue("oiio:subimages", 7));
  const std::string path = (dir_ / "a.exr").string();
  std::string error;
  ASSERT_NE(WriteImage(im, path, Placing(), &error, nullptr, &exr), Placed::kFailed) << error;
  const ExrFile f = ReadExr(path);
  EXPECT_EQ(f.spec.full_x, -1);
  EXPECT_EQ(f.spec.full_y, 0);
  EXPECT_EQ(f.spec.full_width, 10);
  EXPECT_EQ(f.spec.full_height, 6);
  EXPECT_EQ(f.spec.x, 2);  // the image's left, in the display window's frame
  EXPECT_EQ(f.spec.y, 2);
  EXPECT_EQ(f.spec.width, 2);
  EXPECT_EQ(f.spec.height, 1);
  EXPECT_EQ(f.spec.format, OIIO::TypeDesc::HALF);
  EXPECT_EQ(f.spec.get_string_attribute("compression"), "piz");
  EXPECT_EQ(f.spec.get_string_attribute("studio:shot"), "sh010");
  EXPECT_NE(f.spec.get_string_attribute("DateTime"), "1999:01:01 00:00:00");
  // Looked up by type as well as name, so a rate stored as a plain float would not be found and
  // the ASSERT would stop the test.
  const OIIO::ParamValue* rate = f.spec.find_attribute("FramesPerSecond", OIIO::TypeRational);
  ASSERT_TRUE(rate);
  EXPECT_EQ(static_cast<const int*>(rate->data())[0], 25);
  // Half holds these exactly: highlights are not clipped, alpha premultiplies.
  EXPECT_EQ(f.pixels, (std::vector<float>{16.0f, 0.5f, 0.25f, 1.0f, 1.0f, 0.5f, 0.0f, 0.5f}));
}

TEST_F(ImageWrite, ExrWithoutOptionsIsTheWholeFrameInZippedFloats) {
  Image im;
  im.Allocate(3, 2, SampleType::kF32);
  std::fill(im.f32.begin(), im.f32.end(), 0.0f);
  const std::string path = (dir_ / "a.exr").string();
  std::string error;
  ASSERT_TRUE(WriteImageAtomic(im, path, &error)) << error;
  const ExrFile f = ReadExr(path);
  EXPECT_EQ(f.spec.format, OIIO::TypeDesc::FLOAT);
  // Compared with the constant and not with a literal, so that the test follows a change of the
  // default.
  EXPECT_EQ(f.spec.get_string_attribute("compression"), DEFAULT_EXR_COMPRESSION);
  EXPECT_EQ(f.spec.width, 3);
  EXPECT_EQ(f.spec.full_width, 3);
  EXPECT_EQ(f.spec.height, 2);
}

TEST_F(ImageWrite, BuffersKeptFromALargerFileWriteTheSameBytesAsNewOnes) {
  // One writer's buffers through files of each kind, large then small: each
  // file is byte for byte what new buffers write.
  Image large = Ramp(), small;
  small.Allocate(3, 2, SampleType::kF32);
  // Stays between 0.25 and 0.75, within the range AsType can convert.
  for (size_t i = 0; i < small.f32.size(); ++i) small.f32[i] = 0.25f + 0.125f * (i % 5);
  WriteBuffers kept;
  // EXR comes twice, so that the buffers also return to it after PNG and TIFF have used them.
  for (const char* ext : {"exr", "png", "tif", "exr"}) {
    const SampleType type = std::string(ext) == "exr" ? SampleType::kF32 : SampleType::kU16;
    // The small image has 24 samples against 4800, so anything of the large one still counted in a
    // kept buffer would make the second file longer or different.
    for (const Image* image : {&large, &small}) {
      const Image typed = AsType(*image, type);
      const std::string reused = (dir_ / (std::string("reused.") + ext)).string();
      const std::string fresh = (dir_ / (std::string("fresh.") + ext)).string();
      std::string error;
      ASSERT_EQ(WriteImage(typed, reused, Placing(), &error, nullptr, nullptr, &kept),
                Placed::kPlaced)
          << error;
      ASSERT_EQ(WriteImage(typed, fresh, Placing(), &error), Placed::kPlaced) << error;
      const std::string label = std::string(ext) + ", " + std::to_string(typed.width) + " wide";
      // EXR and TIFF stamp the second they were written: their length and
      // pixels must agree, PNG's every byte.
      EXPECT_EQ(fs::file_size(reused), fs::file_size(fresh)) << label;
      if (std::string(ext) == "png") {
        // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both files' bytes on a
        // failure.
        EXPECT_TRUE(Slurp(reused) == Slurp(fresh)) << label;
      }
      Image a, b;
      ASSERT_TRUE(ReadImage(reused, &a, &error) && ReadImage(fresh, &b, &error)) << error;
      EXPECT_TRUE(a.u16 == b.u16 && a.f32 == b.f32 && a.width == typed.width) << label;
    }
  }
}

TEST(PictureBounds, HoldEverySampleAFileWouldStore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    // Pixels are numbered row by row, 4 to a row: index 6 is x = 2, y = 1 and index 11 is x = 3, y
    // = 2. Those not listed stay zero, and the expected left and top are relative to the image.
    std::vector<std::pair<int, std::array<float, 4>>> set;  // pixel index of a 4 x 3 image
    int64_t left, top;
    int width, height;
  } cases[] = {
      {"nothing keeps one pixel", {}, 0, 0, 1, 1},
      {"one pixel", {{6, {1, 1, 1, 1}}}, 2, 1, 1, 1},
      {"colour under no alpha is stored as nothing",
       {{6, {5, 5, 5, 0}}, {1, {0, 0, 0, 1}}},
       1,
       0,
       1,
       1},
      {"not a number under no alpha is stored as such", {{11, {nan, 0, 0, 0}}}, 3, 2, 1, 1},
      {"opposite corners", {{0, {0, 0, 0, 0.1f}}, {11, {2, 0, 0, 1}}}, 0, 0, 4, 3},
  };
  for (const auto& c : cases) {
    Image im;
    im.Allocate(4, 3, SampleType::kF32);
    std::fill(im.f32.begin(), im.f32.end(), 0.0f);
    // An origin other than zero shows that the result's left and top are in the same frame as the
    // input's, not counted from its first pixel.
    im.left = 10;
    im.top = 20;
    for (const auto& [i, px] : c.set) std::copy(px.begin(), px.end(), im.f32.begin() + i * 4);
    const Image b = PictureBounds(im);
    EXPECT_EQ(b.left, 10 + c.left) << c.what;
    EXPECT_EQ(b.top, 20 + c.top) << c.what;
    // ASSERT, since the loops below index both images by this size.
    ASSERT_EQ(b.width, c.width) << c.what;
    ASSERT_EQ(b.height, c.height) << c.what;
    for (int y = 0; y < b.height; ++y) {
      for (int x = 0; x < b.width; ++x) {
        for (int k = 0; k < 4; ++k) {
          // For the case with one pixel, x = 0 and y = 0 of the result give ((0 + 1) * 4 + 0 + 2)
          // * 4 = 24, the first sample of pixel 6.
          const float want = im.f32[((y + c.top) * 4 + x + c.left) * 4 + k];
          const float got = b.f32[(y * b.width + x) * 4 + k];
          // A NaN is not equal to itself, so that case needs its own test.
          EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << c.what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vcli

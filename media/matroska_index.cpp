#include "media/matroska_index.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vcli {
namespace {

// Matroska's element IDs, as the format numbers them.
constexpr uint32_t EBML_HEADER = 0x1A45DFA3, SEGMENT = 0x18538067, INFO = 0x1549A966,
                   TIMECODE_SCALE = 0x2AD7B1, TRACKS = 0x1654AE6B, TRACK_ENTRY = 0xAE,
                   TRACK_NUMBER = 0xD7, TRACK_TYPE = 0x83, DEFAULT_DURATION = 0x23E383,
                   TRACK_TIMECODE_SCALE = 0x23314F, CLUSTER = 0x1F43B675, CLUSTER_TIME = 0xE7,
                   SIMPLE_BLOCK = 0xA3, BLOCK_GROUP = 0xA0, BLOCK = 0xA1, BLOCK_DURATION = 0x9B;
// A segment's timecode unit where Info states none: a millisecond, in ns.
constexpr uint64_t DEFAULT_TIMECODE_SCALE = 1000000;
// Block flags: frames laced together in one block.
constexpr uint8_t LACING = 0x06;
constexpr uint64_t VIDEO_TRACK = 1;  // TrackType's value for video

// An EBML number at p[*at] whose length its first byte's leading zeros tell,
// without that marker; -1 for one left unknown (every bit set) or past `n`.
int64_t EbmlNumber(const uint8_t* p, size_t n, size_t* at) {
  if (*at >= n || p[*at] == 0) return -1;
  size_t length = 1;
  while (!(p[*at] & (0x80 >> (length - 1)))) ++length;
  if (*at + length > n) return -1;
  uint64_t value = p[*at] & (0xFFu >> length);
  bool all_set = value == (0xFFu >> length);
  for (size_t i = 1; i < length; ++i) {
    value = value << 8 | p[*at + i];
    all_set &= p[*at + i] == 0xFF;
  }
  *at += length;
  return all_set || value > static_cast<uint64_t>(INT64_MAX / 2) ? -1 : static_cast<int64_t>(value);
}

struct Element {
  uint32_t id = 0;
  int64_t data = 0;  // where its content starts
  int64_t size = 0;
  int64_t end() const { return data + size; }
};

// The element whose header starts at `at`. False for one of unknown size or
// no EBML at all.
bool ReadElement(int fd, int64_t at, Element* e) {
  uint8_t head[12];
  const ssize_t n = ::pread(fd, head, sizeof head, static_cast<off_t>(at));
  if (n <= 0 || head[0] < 0x10) return false;  // IDs are 1 to 4 bytes long
  size_t length = 1;
  while (!(head[0] & (0x80 >> (length - 1)))) ++length;
  if (length > static_cast<size_t>(n)) return false;
  e->id = 0;
  for (size_t i = 0; i < length; ++i) e->id = e->id << 8 | head[i];
  size_t k = length;
  e->size = EbmlNumber(head, static_cast<size_t>(n), &k);
  e->data = at + static_cast<int64_t>(k);
  return e->size >= 0;
}

// An unsigned integer element's value.
bool ReadUint(int fd, const Element& e, uint64_t* value) {
  uint8_t bytes[8];
  if (e.size > 8 || ::pread(fd, bytes, static_cast<size_t>(e.size), static_cast<off_t>(e.data)) !=
                        static_cast<ssize_t>(e.size)) {
    return false;
  }
  *value = 0;
  for (int64_t i = 0; i < e.size; ++i) *value = *value << 8 | bytes[i];
  return true;
}

// Calls `child` for each element inside `parent` that starts within the
// first `size` bytes (the last may be cut off by the file's end: Whole says
// whether it is), until it returns false; false when one cannot be read.
template <typename Fn>
bool Children(int fd, const Element& parent, int64_t size, const Fn& child) {
  for (int64_t at = parent.data; at < std::min(parent.end(), size);) {
    Element e;
    if (!ReadElement(fd, at, &e) || e.end() > parent.end() || !child(e)) return false;
    at = e.end();
  }
  return true;
}

bool Whole(const Element& e, int64_t size) {
  return e.end() <= size;
}

// What the header says of the segment and of its video track.
struct Header {
  uint64_t scale = DEFAULT_TIMECODE_SCALE;
  int64_t track = -1;             // the video track's number
  uint64_t default_duration = 0;  // ns
  int video_tracks = 0;
  bool info = false, tracks = false;
};

bool ReadTrack(int fd, const Element& entry, int64_t size, Header* h) {
  uint64_t number = 0, type = 0, duration = 0;
  bool scaled = false;
  const bool ok = Children(fd, entry, size, [&](const Element& e) {
    if (!Whole(e, size)) return false;
    if (e.id == TRACK_NUMBER) return ReadUint(fd, e, &number);
    if (e.id == TRACK_TYPE) return ReadUint(fd, e, &type);
    if (e.id == DEFAULT_DURATION) return ReadUint(fd, e, &duration);
    scaled |= e.id == TRACK_TIMECODE_SCALE;
    return true;
  });
  if (!ok || (type == VIDEO_TRACK && scaled)) return false;
  if (type == VIDEO_TRACK) {
    ++h->video_tracks;
    h->track = static_cast<int64_t>(number);
    h->default_duration = duration;
  }
  return true;
}

// A block of our track at `e`, timed from its cluster's time; false for one
// FFmpeg would read as several frames.
bool ReadBlock(int fd, const Element& e, int64_t track, uint64_t cluster_time, int64_t duration,
               std::vector<MatroskaBlock>* blocks) {
  uint8_t head[12] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, static_cast<off_t>(e.data));
  size_t k = 0;
  const int64_t number = EbmlNumber(head, static_cast<size_t>(std::max<ssize_t>(n, 0)), &k);
  if (number < 0 || k + 3 > static_cast<size_t>(n)) return false;
  if (number != track) return true;
  if (head[k + 2] & LACING) return false;
  const int16_t relative = static_cast<int16_t>(head[k] << 8 | head[k + 1]);
  blocks->push_back({static_cast<int64_t>(cluster_time) + relative, duration});
  return true;
}

bool ReadCluster(int fd, const Element& cluster, int64_t size, const Header& h,
                 std::vector<MatroskaBlock>* blocks) {
  const int64_t track = h.track;
  uint64_t time = 0;
  bool timed = false;
  const int64_t default_duration = static_cast<int64_t>(h.default_duration / h.scale);
  return Children(fd, cluster, size, [&](const Element& e) {
    if (e.id == CLUSTER_TIME) return Whole(e, size) && (timed = ReadUint(fd, e, &time));
    // A block cut off by the file's end is not a frame.
    if (!Whole(e, size)) return true;
    if (e.id == SIMPLE_BLOCK)
      return timed && ReadBlock(fd, e, track, time, default_duration, blocks);
    if (e.id != BLOCK_GROUP) return true;
    Element block;
    uint64_t duration = 0;
    bool found = false;
    const bool ok = Children(fd, e, size, [&](const Element& c) {
      if (c.id == BLOCK_DURATION) return ReadUint(fd, c, &duration);
      if (c.id == BLOCK) block = c, found = true;
      return true;
    });
    return ok && (!found ||
                  (timed && ReadBlock(fd, block, track, time,
                                      duration ? static_cast<int64_t>(duration) : default_duration,
                                      blocks)));
  });
}

// The segment after the EBML header.
bool ReadSegment(int fd, Element* segment) {
  Element header;
  return ReadElement(fd, 0, &header) && header.id == EBML_HEADER &&
         ReadElement(fd, header.end(), segment) && segment->id == SEGMENT;
}

}  // namespace

int64_t MatroskaEnd(int fd) {
  Element segment;
  return ReadSegment(fd, &segment) ? segment.end() : -1;
}

bool MatroskaBlocks(int fd, int64_t size, std::vector<MatroskaBlock>* blocks) {
  Element segment;
  if (!ReadSegment(fd, &segment)) return false;
  Header h;
  blocks->clear();
  return Children(fd, segment, size, [&](const Element& e) {
    if ((e.id == INFO || e.id == TRACKS) && !Whole(e, size)) return false;
    if (e.id == INFO) {
      h.info = Children(fd, e, size, [&](const Element& c) {
        return c.id != TIMECODE_SCALE ||
               (Whole(c, size) && ReadUint(fd, c, &h.scale) && h.scale > 0);
      });
      return h.info;
    }
    if (e.id == TRACKS) {
      h.tracks = Children(fd, e, size, [&](const Element& c) {
        return c.id != TRACK_ENTRY || ReadTrack(fd, c, size, &h);
      });
      return h.tracks && h.video_tracks == 1;
    }
    // Clusters are read once the header has said how to time them.
    return e.id != CLUSTER || (h.info && h.tracks && ReadCluster(fd, e, size, h, blocks));
  });
}

}  // namespace vcli

// A Matroska file's frames found from its element headers alone: where its
// segment ends, and when each block of a track is shown, without reading the
// blocks' data, so that opening a long Matroska movie reads kilobytes of it
// rather than all of it.
#pragma once

#include <cstdint>
#include <vector>

namespace vcli {

// Where a Matroska file's data ends: the end of its segment where its header
// states the segment's size, else -1. Past it a demuxer finds no element and
// would scan the rest of the file for one: a file padded to many gigabytes
// would be read whole.
int64_t MatroskaEnd(int fd);

// A block of the track: its time, in the segment's timecode units (the time
// base FFmpeg gives the stream), and its duration as FFmpeg's demuxer gives
// its packet (the block's own, else the track's default), 0 when neither says.
struct MatroskaBlock {
  int64_t time = 0;
  int64_t duration = 0;
};

// The blocks of the file's one video track in its first `size` bytes, in
// file order, those that lie whole inside them. False where the file holds
// what this does not read the way FFmpeg's demuxer would (more than one
// video track, laced blocks, elements of unknown size, a track time scale,
// elements that make no sense): the demuxer must read it instead.
bool MatroskaBlocks(int fd, int64_t size, std::vector<MatroskaBlock>* blocks);

}  // namespace vcli

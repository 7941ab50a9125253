#include <OpenImageIO/imagebufalgo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "media/matroska_index.h"
#include "media/movie.h"
#include "media/movie_common.h"
#include "media/parallel.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/crc.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace vcli {
namespace {

// The largest picture and rate we take, as for image files and layer rates.
constexpr int MAX_SIZE = 16384;
constexpr int64_t MAX_FPS = 1000;
// Frames decoded on rather than sought: seeking costs a decode from the
// previous key frame anyway.
constexpr int64_t DECODE_ON_LIMIT = 48;

// The containers read as movies, each with the extensions it is read under
// and the name of FFmpeg's demuxer for it. Any other demuxer is refused
// whatever the file is called: some open files or devices a file names
// (concat scripts, playlists, image sequences).
struct Container {
  std::vector<const char*> extensions;
  const char* demuxer;
};
const std::vector<Container>& Containers() {
  static const std::vector<Container> table = {
      {{"mov", "mp4", "m4v"}, "mov,mp4,m4a,3gp,3g2,mj2"},
      {{"mkv", "webm"}, "matroska,webm"},
      {{"avi"}, "avi"},
      {{"mxf"}, "mxf"},
  };
  return table;
}
std::string DemuxerWhitelist() {
  std::string list;
  for (const Container& c : Containers())
    list += (list.empty() ? "" : ",") + std::string(c.demuxer);
  return list;
}

// Demuxers that would open further files (playlists, references) get none.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// FFV1 (version 3) may end every slice with its size, an error byte and a
// CRC-32 over the slice, which FFmpeg's decoder checks only to log a
// mismatch. Walked from the packet's end: whole, damaged, or no such chain.
enum class Slices { kIntact, kDamaged, kNoChain };
Slices Ffv1Slices(const uint8_t* data, int size) {
  constexpr int TRAILER = 8;
  const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE);
  int end = size;
  bool damaged = false;
  while (end > 0) {
    if (end < TRAILER) return Slices::kNoChain;
    const uint8_t* t = data + end - TRAILER;
    const int length = ((t[0] << 16) | (t[1] << 8) | t[2]) + TRAILER;
    if (length > end || length <= TRAILER) return Slices::kNoChain;
    damaged |= av_crc(table, 0, data + end - length, static_cast<size_t>(length)) != 0;
    end -= length;
  }
  return damaged ? Slices::kDamaged : Slices::kIntact;
}

// VP8 and VP9 keep alpha in a second stream beside the picture (WebM's
// BlockAdditional, flagged by the track's alpha_mode); FFmpeg's own decoders
// drop it and libvpx's read it, as ffmpeg does when asked for them.
const AVCodec* AlphaDecoder(const AVStream* st) {
  const AVDictionaryEntry* mode = av_dict_get(st->metadata, "alpha_mode", nullptr, 0);
  if (!mode || std::strcmp(mode->value, "1") != 0) return nullptr;
  const AVCodecID id = st->codecpar->codec_id;
  return id == AV_CODEC_ID_VP9   ? avcodec_find_decoder_by_name("libvpx-vp9")
         : id == AV_CODEC_ID_VP8 ? avcodec_find_decoder_by_name("libvpx")
                                 : nullptr;
}

}  // namespace

bool IsMovieExtension(const std::string& ext) {
  for (const Container& c : Containers()) {
    for (const char* e : c.extensions) {
      if (ext == e) return true;
    }
  }
  return false;
}

struct MovieReader::State : CodecHandles {
  std::string path;
  Source source;
  AVFormatContext* format = nullptr;
  int stream = -1;
  int coded_width = 0, coded_height = 0;  // as decoded, before turning
  MovieInfo info;
  std::vector<int64_t> pts;  // presentation timestamps in order, one per frame
  int64_t decoded = -1;      // the index of the last frame the decoder gave
  bool flushing = false;
  // FFV1 slices carry checksums (seen on a whole packet); the timestamps of
  // packets whose slices fail them.
  bool slice_checksums = false;
  std::vector<int64_t> damaged_pts;

  ~State() {
    avformat_close_input(&format);  // before the I/O it reads through
    if (source.fd >= 0) ::close(source.fd);
  }

  // Without blocking, so that a named pipe given as a movie is refused
  // rather than waited on for a writer that never comes.
  bool OpenFile(int64_t* size, std::string* error) {
    const int fd = source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = path + " is not a file";
      return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *size = static_cast<int64_t>(st.st_size);
    const int64_t end = MatroskaEnd(fd);
    source.end = end > 0 ? std::min(end, *size) : *size;
    return true;
  }

  bool OpenFormat(std::string* error) {
    avformat_close_input(&format);
    FreeIo(&io);
    source.at = 0;
    io = NewIo(&source, Source::Read, nullptr, Source::Seek);
    format = avformat_alloc_context();
    if (!io || !format) {
      *error = "out of memory opening " + path;
      return false;
    }
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = RefuseNestedOpen;
    const AVInputFormat* input = nullptr;
    int err = av_probe_input_buffer2(io, &input, path.c_str(), nullptr, 0, 0);
    if (err >= 0 && av_match_list(input->name, DemuxerWhitelist().c_str(), ',') <= 0) {
      *error = "cannot read " + path + ": it is " +
               (input->long_name ? std::string(input->long_name) : std::string(input->name)) +
               " (" + input->name + "), not a movie (QuickTime/MP4, Matroska/WebM, AVI or MXF)";
      avformat_free_context(format);
      format = nullptr;
      return false;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", DemuxerWhitelist().c_str(), 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    if (err >= 0) err = avformat_open_input(&format, path.c_str(), input, &options);
    av_dict_free(&options);
    if (err < 0) {
      avformat_free_context(format);  // null after a failed open, which frees it
      format = nullptr;
      *error = "cannot read " + path + ": " + AvError(err, "not a movie FFmpeg can read");
      return false;
    }
    return true;
  }

  // The picture, rate and pixels of the video stream. False with a message.
  bool Describe(const AVCodec* decoder, std::pair<int, int> stated, std::string* error) {
    const AVStream* st = format->streams[stream];
    const AVCodecParameters* par = st->codecpar;
    const std::string size = std::to_string(stated.first) + "x" + std::to_string(stated.second);
    if (stated.first > MAX_SIZE || stated.second > MAX_SIZE || par->width > MAX_SIZE ||
        par->height > MAX_SIZE || stated.first < 0 || stated.second < 0) {
      *error =
          path + " is " +
          (par->width > 0 ? std::to_string(par->width) + "x" + std::to_string(par->height) : size) +
          ": pictures from 1 to " + std::to_string(MAX_SIZE) + " pixels a side only";
      return false;
    }
    if (par->width <= 0 || par->height <= 0) {
      *error = path + (stated.first > 0 && stated.second > 0
                           ? " is " + size + ", a picture too large for its decoder"
                           : " states no picture size");
      return false;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
    if (!desc) {
      *error = path + " has no pixel format FFmpeg knows";
      return false;
    }
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
    // Rates are kept to within a millionth, which every rate a camera or
    // FFmpeg writes meets exactly (24000/1001, 30, 25).
    int num = 0, den = 0;
    if (rate.num > 0 && rate.den > 0) av_reduce(&num, &den, rate.num, rate.den, 1000000);
    // Without a usable rate the caller must be told one (rate 0).
    if (num <= 0 || den <= 0 || num > MAX_FPS * den) num = 0, den = 1;
    info.rate = Rational{num, den};
    info.codec = decoder->name;
    info.alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0 || AlphaDecoder(st) == decoder;
    info.bits = desc->comp[0].depth > 8 ? 16 : 8;
    coded_width = par->width;
    coded_height = par->height;
    info.rotation = RotationOf(st);
    const bool sideways = info.rotation == 90 || info.rotation == 270;
    info.width = sideways ? par->height : par->width;
    info.height = sideways ? par->width : par->height;
    info.pixel_aspect = PixelAspectOf(sideways);
    info.interlaced =
        par->field_order != AV_FIELD_UNKNOWN && par->field_order != AV_FIELD_PROGRESSIVE;
    return true;
  }

  // The stream's pixel shape as players take it, the container's before the
  // codec's; turned with the pictures.
  Rational PixelAspectOf(bool sideways) const {
    const AVRational sar = av_guess_sample_aspect_ratio(format, format->streams[stream], nullptr);
    int num = 1, den = 1;
    if (sar.num > 0 && sar.den > 0) av_reduce(&num, &den, sar.num, sar.den, 65535);
    return sideways ? Rational{den, num} : Rational{num, den};
  }

  // Degrees clockwise that players turn the pictures, from the display
  // matrix; a turn that is not a quarter is not applied.
  static int RotationOf(const AVStream* st) {
    const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix) return 0;
    const double counter = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (std::isnan(counter)) return 0;
    const long turn = std::lround(-counter);
    const long degrees = ((turn % 360) + 360) % 360;
    return degrees % 90 == 0 ? static_cast<int>(degrees) : 0;
  }

  // Opens the file again where a seek cannot go, reading only our stream.
  bool Reopen(std::string* error) {
    if (!OpenFormat(error)) return false;
    if (avformat_find_stream_info(format, nullptr) < 0) {
      *error = "cannot read " + path + " again";
      return false;
    }
    OnlyOurStream();
    return true;
  }

  // The demuxer skips the data of every other stream (sound, subtitles).
  void OnlyOurStream() {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (static_cast<int>(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
    }
  }

  // Where the demuxer's index lists every frame with its time and place
  // (QuickTime/MP4 sample tables, AVI's index), the frames are counted and
  // timed from it without reading them; frames whose data lies past the
  // file's end are not there. False where it does not, or where reordered
  // frames' times cannot be told from it (B-frames at an uneven rate).
  bool FromDemuxerIndex(int64_t file_size) {
    AVStream* st = format->streams[stream];
    const int n = avformat_index_get_entries_count(st);
    if (n <= 0 || st->nb_frames != n) return false;
    std::vector<int64_t> times;  // in decoding order
    int64_t step = -1, previous = AV_NOPTS_VALUE;
    bool steady = true, cut = false;
    for (int i = 0; i < n; ++i) {
      const AVIndexEntry* e = avformat_index_get_entry(st, i);
      if (previous != AV_NOPTS_VALUE) {
        if (step < 0) step = e->timestamp - previous;
        steady &= e->timestamp - previous == step;
      }
      previous = e->timestamp;
      if (e->flags & AVINDEX_DISCARD_FRAME) continue;
      if (e->pos < 0 || e->pos + e->size > file_size) {
        cut = true;
        break;
      }
      times.push_back(e->timestamp);
    }
    if (times.empty()) return false;
    if (st->codecpar->video_delay > 0) {
      // Shown in another order than stored: steady times, from the start.
      if (!steady || step <= 0) return false;
      const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : times.front();
      for (size_t k = 0; k < times.size(); ++k) times[k] = start + static_cast<int64_t>(k) * step;
    }
    std::sort(times.begin(), times.end());
    // Decoding times stand for presentation times: moved to where the
    // stream says it starts, should a decoder delay it has not declared
    // have shifted them.
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : times.front();
    pts.clear();
    for (int64_t t : times) {
      if (pts.empty() || t + start - times.front() != pts.back()) {
        pts.push_back(t + start - times.front());
      }
    }
    info.frames = static_cast<int64_t>(pts.size());
    Timing(!cut && st->duration > 0 ? start + st->duration : 0);
    return true;
  }

  // Reads every packet of the stream once: the frame count, and a file
  // broken in the middle found before anything is rendered. Packets the
  // demuxer marks as discarded (before an edit list's start) are decoded
  // only to build the frames after them: they are not frames.
  bool Index(std::string* error) {
    std::vector<std::pair<int64_t, int64_t>> found;  // start, duration
    int64_t next_dts = 0;
    for (;;) {
      const int err = av_read_frame(format, packet);
      if (err == AVERROR_EOF) break;
      if (err < 0) {
        *error = "cannot read " + path + ": " + AvError(err, "broken") + " after " +
                 std::to_string(found.size()) + " frames";
        return false;
      }
      if (packet->stream_index == stream && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
        int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (t == AV_NOPTS_VALUE) t = next_dts;
        next_dts = t + std::max<int64_t>(1, packet->duration);
        found.emplace_back(t, packet->duration);
      }
      av_packet_unref(packet);
    }
    return TakeFrames(std::move(found), error);
  }

  // Matroska's blocks are found from their headers, without reading their
  // data, where the file holds nothing that calls for FFmpeg's own reading
  // and one video track, the stream's.
  bool FromMatroskaBlocks() {
    if (std::strcmp(format->iformat->name, "matroska,webm") != 0) return false;
    int videos = 0;
    for (unsigned i = 0; i < format->nb_streams; ++i)
      videos += format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    std::vector<MatroskaBlock> blocks;
    if (videos != 1 || !MatroskaBlocks(source.fd, source.end, &blocks) || blocks.empty()) {
      return false;
    }
    std::vector<std::pair<int64_t, int64_t>> found;
    for (const MatroskaBlock& b : blocks) found.emplace_back(b.time, b.duration);
    std::string error;
    return TakeFrames(std::move(found), &error);
  }

  // The frames from their starts and durations, in any order.
  bool TakeFrames(std::vector<std::pair<int64_t, int64_t>> found, std::string* error) {
    std::sort(found.begin(), found.end());
    if (found.empty()) {
      *error = path + " has no video frames";
      return false;
    }
    pts.clear();
    for (const auto& f : found) {
      if (pts.empty() || f.first != pts.back()) pts.push_back(f.first);
    }
    info.frames = static_cast<int64_t>(pts.size());
    Timing(found.back().first + found.back().second);
    return true;
  }

  // When each frame shows, from frame 0's start: the last one lasts as its
  // packet says, or as long as the frames before it on average.
  void Timing(int64_t last_end) {
    const AVStream* st = format->streams[stream];
    info.time_base = Rational{st->time_base.num, st->time_base.den};
    info.starts.clear();
    for (int64_t t : pts) info.starts.push_back(t - pts.front());
    const int64_t n = info.frames;
    const int64_t span = info.starts.back();
    info.end = last_end > pts.back() ? last_end - pts.front()
                                     : span + (n > 1 ? std::max<int64_t>(1, span / (n - 1)) : 1);
    info.even = true;
    if (info.rate.num > 0) {
      // Frame k at k / rate s is k x (rate.den x tb.den) / (rate.num x tb.num) units.
      const __int128 per = static_cast<__int128>(info.rate.den) * info.time_base.den;
      const __int128 unit = static_cast<__int128>(info.rate.num) * info.time_base.num;
      for (int64_t k = 0; k < n && info.even; ++k) {
        const __int128 off = static_cast<__int128>(info.starts[static_cast<size_t>(k)]) * unit -
                             static_cast<__int128>(k) * per;
        info.even = (off < 0 ? -off : off) < unit;
      }
    }
    info.stated_end = StatedLength(st);
  }

  // The stream's length as the file states it, in its time base, from frame
  // 0; -1 when it states none.
  int64_t StatedLength(const AVStream* st) const {
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : pts.front();
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      return start + st->duration - pts.front();
    int64_t us = -1;
    const AVDictionaryEntry* tag = av_dict_get(st->metadata, "DURATION", nullptr, 0);
    if (tag && av_parse_time(&us, tag->value, 1) < 0) us = -1;
    // Only the video stream in the file: the file's length is the stream's.
    if (us < 0 && format->nb_streams == 1 && format->duration > 0) us = format->duration;
    if (us < 0) return -1;
    return av_rescale_q(us, AV_TIME_BASE_Q, st->time_base) + start - pts.front();
  }

  // The frame index of a decoded frame's timestamp: the last frame starting
  // at or before it; -1 before the first, which is no frame of ours.
  int64_t IndexOf(int64_t t) const {
    const auto it = std::upper_bound(pts.begin(), pts.end(), t);
    return static_cast<int64_t>(it - pts.begin()) - 1;
  }

  std::string FrameName(int64_t index) const {
    return "frame " + std::to_string(index) + " of " + path;
  }

  void NoteDamage() {
    if (codec->codec_id != AV_CODEC_ID_FFV1 || packet->pts == AV_NOPTS_VALUE) return;
    const Slices slices = Ffv1Slices(packet->data, packet->size);
    slice_checksums |= slices == Slices::kIntact;
    if (slices == Slices::kDamaged || (slice_checksums && slices == Slices::kNoChain)) {
      damaged_pts.push_back(packet->pts);
    }
  }

  // A frame the decoder says it could not rebuild whole (a slice it
  // concealed, a checksum that does not match) is not shown as if it were.
  bool Damaged(int64_t index, std::string* error) const {
    const bool crc =
        std::find(damaged_pts.begin(), damaged_pts.end(), frame->pts) != damaged_pts.end();
    if (!crc && !(frame->flags & AV_FRAME_FLAG_CORRUPT) && frame->decode_error_flags == 0) {
      return false;
    }
    *error = FrameName(index) + " is damaged: " +
             (crc ? "its checksums do not match" : "the decoder found errors in it");
    return true;
  }

  bool Seek(int64_t index, std::string* error) {
    const int err =
        av_seek_frame(format, stream, pts[static_cast<size_t>(index)], AVSEEK_FLAG_BACKWARD);
    if (err < 0) {
      // Some files seek only by byte; start over instead.
      if (!Reopen(error)) return false;
    }
    avcodec_flush_buffers(codec);
    decoded = -1;
    flushing = false;
    return true;
  }

  // Decodes on until the frame of `index` or a later one comes out.
  bool DecodeTo(int64_t index, std::string* error) {
    for (;;) {
      int err = avcodec_receive_frame(codec, frame);
      if (err == 0) {
        const int64_t t = frame->best_effort_timestamp != AV_NOPTS_VALUE
                              ? frame->best_effort_timestamp
                              : frame->pts;
        if (frame->flags & AV_FRAME_FLAG_DISCARD) {
          av_frame_unref(frame);
          continue;
        }
        decoded = t == AV_NOPTS_VALUE ? decoded + 1 : IndexOf(t);
        if (decoded >= index) return !Damaged(decoded, error);
        av_frame_unref(frame);
        continue;
      }
      if (err == AVERROR_EOF || (err == AVERROR(EAGAIN) && flushing)) {
        *error = FrameName(index) + " could not be decoded";
        return false;
      }
      if (err != AVERROR(EAGAIN)) {
        *error = "cannot decode " + FrameName(index) + ": " + AvError(err, "decoder error");
        return false;
      }
      err = av_read_frame(format, packet);
      if (err == AVERROR_EOF) {
        flushing = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (err < 0) {
        *error = "cannot read " + FrameName(index) + ": " + AvError(err, "broken");
        return false;
      }
      if (packet->stream_index == stream) {
        NoteDamage();
        err = avcodec_send_packet(codec, packet);
      }
      av_packet_unref(packet);
      if (err < 0 && err != AVERROR(EAGAIN)) {
        *error = "cannot decode " + FrameName(index) + ": " + AvError(err, "decoder error");
        return false;
      }
    }
  }

  bool Convert(Image* image, std::string* error) {
    const int width = coded_width, height = coded_height;
    if (frame->width != width || frame->height != height) {
      *error = path + " changes its picture size to " + std::to_string(frame->width) + "x" +
               std::to_string(frame->height);
      return false;
    }
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixelFormat target = info.bits > 8 ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA;
    sws = sws_getCachedContext(
        sws, width, height, format, width, height, target,
        SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
        nullptr, nullptr, nullptr);
    if (!sws) {
      *error = path + ": no conversion from its pixel format " +
               std::string(av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?");
      return false;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB)) {
      // YUV as the stream tags it; untagged, as players guess: HD is 709.
      int space = SWS_CS_ITU601;
      if (frame->colorspace == AVCOL_SPC_BT709 ||
          (frame->colorspace == AVCOL_SPC_UNSPECIFIED && height >= 720)) {
        space = SWS_CS_ITU709;
      } else if (frame->colorspace == AVCOL_SPC_BT2020_NCL ||
                 frame->colorspace == AVCOL_SPC_BT2020_CL) {
        space = SWS_CS_BT2020;
      }
      const int full = frame->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                       format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
      sws_setColorspaceDetails(sws, sws_getCoefficients(space), full,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    image->Allocate(width, height, info.bits > 8 ? SampleType::kU16 : SampleType::kU8);
    uint8_t* planes[4] = {
        info.bits > 8 ? reinterpret_cast<uint8_t*>(image->u16.data()) : image->u8.data(), nullptr,
        nullptr, nullptr};
    const int strides[4] = {width * (info.bits > 8 ? 8 : 4), 0, 0, 0};
    const int rows = sws_scale(sws, frame->data, frame->linesize, 0, height, planes, strides);
    if (rows != height) {
      *error = path + ": its pixels could not be converted";
      return false;
    }
    return Turn(image, error);
  }

  // Turns a converted frame upright, as players apply the display matrix,
  // and resamples it to the width shown (square pixels).
  bool Turn(Image* image, std::string* error) const {
    namespace IBA = OIIO::ImageBufAlgo;
    const int turned_width = info.rotation % 180 ? image->height : image->width;
    if (info.rotation != 0 &&
        !Reshape(image, turned_width, info.height, error, [this](const OIIO::ImageBuf& from) {
          return info.rotation == 90    ? IBA::rotate90(from)
                 : info.rotation == 180 ? IBA::rotate180(from)
                                        : IBA::rotate270(from);
        })) {
      return false;
    }
    if (image->width == info.width) return true;
    const OIIO::ROI to(0, info.width, 0, info.height, 0, 1, 0, 4);
    return Reshape(image, info.width, info.height, error,
                   [&to](const OIIO::ImageBuf& from) { return IBA::resize(from, "", 0.0f, to); });
  }

  // `image` made into a picture of width x height by an OpenImageIO
  // operation. False with a message.
  template <typename Op>
  bool Reshape(Image* image, int width, int height, std::string* error, const Op& op) const {
    const bool deep = image->type == SampleType::kU16;
    const OIIO::ImageSpec spec(image->width, image->height, 4,
                               deep ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
    void* pixels = deep ? static_cast<void*>(image->u16.data()) : image->u8.data();
    const OIIO::ImageBuf from(spec, pixels);
    const OIIO::ImageBuf made = op(from);
    Image out;
    out.Allocate(width, height, image->type);
    void* into = deep ? static_cast<void*>(out.u16.data()) : out.u8.data();
    if (made.has_error() ||
        !made.get_pixels(OIIO::ROI(0, width, 0, height, 0, 1, 0, 4), spec.format, into)) {
      *error = path + ": its frame could not be shown upright and as wide as it plays";
      return false;
    }
    *image = std::move(out);
    return true;
  }
};

MovieReader::MovieReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
MovieReader::~MovieReader() = default;

const MovieInfo& MovieReader::info() const {
  return state_->info;
}

void MovieReader::ShowSquarePixels() {
  MovieInfo& info = state_->info;
  const int64_t width =
      (info.width * info.pixel_aspect.num + info.pixel_aspect.den / 2) / info.pixel_aspect.den;
  info.width = static_cast<int>(std::clamp<int64_t>(width, 1, MAX_SIZE));
  info.pixel_aspect = Rational{1, 1};
}

std::unique_ptr<MovieReader> MovieReader::Open(const std::string& path, std::string* error) {
  QuietFfmpegLog();
  auto s = std::make_unique<State>();
  s->path = path;
  int64_t size = 0;
  if (!s->OpenFile(&size, error) || !s->OpenFormat(error)) return nullptr;
  // The sizes the header states: probing clears a size its decoder refuses.
  std::vector<std::pair<int, int>> stated;
  for (unsigned i = 0; i < s->format->nb_streams; ++i) {
    const AVCodecParameters* par = s->format->streams[i]->codecpar;
    stated.emplace_back(par->width, par->height);
  }
  if (avformat_find_stream_info(s->format, nullptr) < 0) {
    *error = "cannot read " + path + ": no stream information";
    return nullptr;
  }
  const AVCodec* decoder = nullptr;
  s->stream = av_find_best_stream(s->format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (s->stream < 0 || !decoder) {
    *error = path + (s->stream == AVERROR_DECODER_NOT_FOUND ? " has a video codec FFmpeg lacks"
                                                            : " has no video stream");
    return nullptr;
  }
  if (const AVCodec* alpha = AlphaDecoder(s->format->streams[s->stream])) decoder = alpha;
  if (!s->Describe(decoder, stated[static_cast<size_t>(s->stream)], error)) return nullptr;
  if (!s->Allocate(decoder)) {
    *error = "out of memory opening " + path;
    return nullptr;
  }
  s->OnlyOurStream();
  if (!s->FromDemuxerIndex(size) && !s->FromMatroskaBlocks()) {
    // Read every packet, then open again for decoding from the start.
    if (!s->Index(error) || !s->Reopen(error)) return nullptr;
  }
  if (avcodec_parameters_to_context(s->codec, s->format->streams[s->stream]->codecpar) < 0) {
    *error = path + ": its codec parameters are not usable";
    return nullptr;
  }
  s->codec->thread_count = CodecThreads();  // from the process's thread budget
  // Checksums the codec carries (FFV1's slices) are checked, so that a
  // damaged frame is found rather than shown.
  s->codec->err_recognition |= AV_EF_CRCCHECK;
  const int err = avcodec_open2(s->codec, decoder, nullptr);
  if (err < 0) {
    *error = "cannot decode " + path + ": " + AvError(err, "decoder failed to open");
    return nullptr;
  }
  return std::unique_ptr<MovieReader>(new MovieReader(std::move(s)));
}

bool MovieReader::Read(int64_t index, Image* image, std::string* error) {
  State& s = *state_;
  if (index < 0 || index >= s.info.frames) {
    *error = "frame " + std::to_string(index) + " is outside " + s.path;
    return false;
  }
  if (index != s.decoded || s.decoded < 0) {
    const bool on = s.decoded >= 0 && index > s.decoded && index - s.decoded <= DECODE_ON_LIMIT;
    if (!on && !s.Seek(index, error)) return false;
    if (!s.DecodeTo(index, error)) return false;
    // A seek that landed past the frame: decode from the start instead.
    if (s.decoded != index && !on) {
      if (!s.Reopen(error)) return false;
      avcodec_flush_buffers(s.codec);
      s.decoded = -1;
      s.flushing = false;
      if (!s.DecodeTo(index, error)) return false;
    }
  }
  return s.Convert(image, error);
}

}  // namespace vcli

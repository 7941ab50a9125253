#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "media/movie.h"
#include "media/movie_common.h"
#include "media/parallel.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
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
constexpr int IO_BUFFER = 1 << 16;

int ReadFd(void* opaque, uint8_t* buffer, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t SeekFd(void* opaque, int64_t offset, int whence) {
  return SeekFile(*static_cast<int*>(opaque), offset, whence);
}

// Demuxers that would open further files (playlists, references) get none.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

bool IsMovieExtension(const std::string& ext) {
  for (const char* e : {"mov", "mp4", "m4v", "mkv", "webm", "avi", "mxf"}) {
    if (ext == e) return true;
  }
  return false;
}

struct MovieReader::State {
  std::string path;
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  int stream = -1;
  MovieInfo info;
  std::vector<int64_t> pts;  // presentation timestamps in order, one per frame
  int64_t decoded = -1;      // the index of the last frame the decoder gave
  bool flushing = false;

  ~State() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    if (fd >= 0) ::close(fd);
  }

  bool OpenFormat(std::string* error) {
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    if (lseek(fd, 0, SEEK_SET) < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
    io = buffer ? avio_alloc_context(buffer, IO_BUFFER, 0, &fd, ReadFd, nullptr, SeekFd) : nullptr;
    format = avformat_alloc_context();
    if (!io || !format) {
      if (!io) av_free(buffer);
      *error = "out of memory opening " + path;
      return false;
    }
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = RefuseNestedOpen;
    const int err = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (err < 0) {
      format = nullptr;  // freed by the failed open
      *error = "cannot read " + path + ": " + AvError(err, "not a movie FFmpeg can read");
      return false;
    }
    return true;
  }

  // Reads every packet of the stream once: the frame count, and a file
  // broken in the middle found before anything is rendered.
  bool Index(std::string* error) {
    std::vector<int64_t> found;
    int64_t next_dts = 0;
    for (;;) {
      const int err = av_read_frame(format, packet);
      if (err == AVERROR_EOF) break;
      if (err < 0) {
        *error = "cannot read " + path + ": " + AvError(err, "broken") + " after " +
                 std::to_string(found.size()) + " frames";
        return false;
      }
      if (packet->stream_index == stream) {
        int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (t == AV_NOPTS_VALUE) t = next_dts;
        next_dts = t + std::max<int64_t>(1, packet->duration);
        found.push_back(t);
      }
      av_packet_unref(packet);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.empty()) {
      *error = path + " has no video frames";
      return false;
    }
    pts = std::move(found);
    info.frames = static_cast<int64_t>(pts.size());
    return true;
  }

  // The frame index of a decoded frame's timestamp: the last frame starting
  // at or before it.
  int64_t IndexOf(int64_t t) const {
    const auto it = std::upper_bound(pts.begin(), pts.end(), t);
    return it == pts.begin() ? 0 : static_cast<int64_t>(it - pts.begin()) - 1;
  }

  bool Seek(int64_t index, std::string* error) {
    const int err =
        av_seek_frame(format, stream, pts[static_cast<size_t>(index)], AVSEEK_FLAG_BACKWARD);
    if (err < 0) {
      // Some files seek only by byte; start over instead.
      if (!OpenFormat(error) || avformat_find_stream_info(format, nullptr) < 0) {
        if (error->empty()) *error = "cannot seek in " + path;
        return false;
      }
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
        decoded = t == AV_NOPTS_VALUE ? decoded + 1 : IndexOf(t);
        if (decoded >= index) return true;
        av_frame_unref(frame);
        continue;
      }
      if (err == AVERROR_EOF) {
        *error = "frame " + std::to_string(index) + " of " + path + " could not be decoded";
        return false;
      }
      if (err != AVERROR(EAGAIN)) {
        *error = "cannot decode " + path + ": " + AvError(err, "decoder error");
        return false;
      }
      if (flushing) {
        *error = "frame " + std::to_string(index) + " of " + path + " could not be decoded";
        return false;
      }
      err = av_read_frame(format, packet);
      if (err == AVERROR_EOF) {
        flushing = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (err < 0) {
        *error = "cannot read " + path + ": " + AvError(err, "broken");
        return false;
      }
      if (packet->stream_index == stream) err = avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      if (err < 0 && err != AVERROR(EAGAIN)) {
        *error = "cannot decode " + path + ": " + AvError(err, "decoder error");
        return false;
      }
    }
  }

  bool Convert(Image* image, std::string* error) {
    if (frame->width != info.width || frame->height != info.height) {
      *error = path + " changes its picture size to " + std::to_string(frame->width) + "x" +
               std::to_string(frame->height);
      return false;
    }
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixelFormat target = info.bits > 8 ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA;
    sws = sws_getCachedContext(
        sws, info.width, info.height, format, info.width, info.height, target,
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
          (frame->colorspace == AVCOL_SPC_UNSPECIFIED && info.height >= 720)) {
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
    image->Allocate(info.width, info.height, info.bits > 8 ? SampleType::kU16 : SampleType::kU8);
    uint8_t* planes[4] = {
        info.bits > 8 ? reinterpret_cast<uint8_t*>(image->u16.data()) : image->u8.data(), nullptr,
        nullptr, nullptr};
    const int strides[4] = {info.width * (info.bits > 8 ? 8 : 4), 0, 0, 0};
    const int rows = sws_scale(sws, frame->data, frame->linesize, 0, info.height, planes, strides);
    if (rows != info.height) {
      *error = path + ": its pixels could not be converted";
      return false;
    }
    return true;
  }
};

MovieReader::MovieReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
MovieReader::~MovieReader() = default;

const MovieInfo& MovieReader::info() const {
  return state_->info;
}

std::unique_ptr<MovieReader> MovieReader::Open(const std::string& path, std::string* error) {
  QuietFfmpegLog();
  auto s = std::make_unique<State>();
  s->path = path;
  // Without blocking, so that a named pipe given as a movie is refused
  // rather than waited on for a writer that never comes.
  s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (s->fd < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a file";
    return nullptr;
  }
  fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) & ~O_NONBLOCK);
  if (!s->OpenFormat(error)) return nullptr;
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
  const AVStream* st_video = s->format->streams[s->stream];
  const AVCodecParameters* par = st_video->codecpar;
  if (par->width <= 0 || par->height <= 0 || par->width > MAX_SIZE || par->height > MAX_SIZE) {
    *error = path + " is " + std::to_string(par->width) + "x" + std::to_string(par->height) +
             ": pictures from 1 to " + std::to_string(MAX_SIZE) + " pixels a side only";
    return nullptr;
  }
  AVRational rate = st_video->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = st_video->r_frame_rate;
  // Rates are kept to within a millionth, which every rate a camera or
  // FFmpeg writes meets exactly (24000/1001, 30, 25).
  int num = 0, den = 0;
  if (rate.num > 0 && rate.den > 0) av_reduce(&num, &den, rate.num, rate.den, 1000000);
  // Without a usable rate the caller must be told one (rate 0).
  if (num <= 0 || den <= 0 || num > MAX_FPS * den) num = 0, den = 1;
  s->info.width = par->width;
  s->info.height = par->height;
  s->info.rate = Rational{num, den};
  s->info.codec = decoder->name;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
  if (!desc) {
    *error = path + " has no pixel format FFmpeg knows";
    return nullptr;
  }
  s->info.alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  s->info.bits = desc->comp[0].depth > 8 ? 16 : 8;

  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  s->codec = avcodec_alloc_context3(decoder);
  if (!s->packet || !s->frame || !s->codec) {
    *error = "out of memory opening " + path;
    return nullptr;
  }
  if (!s->Index(error)) return nullptr;
  // The index read to the end: open again for decoding from the start.
  if (!s->OpenFormat(error) || avformat_find_stream_info(s->format, nullptr) < 0) {
    if (error->empty()) *error = "cannot read " + path + " again";
    return nullptr;
  }
  if (avcodec_parameters_to_context(s->codec, s->format->streams[s->stream]->codecpar) < 0) {
    *error = path + ": its codec parameters are not usable";
    return nullptr;
  }
  s->codec->thread_count = CodecThreads();  // from the process's thread budget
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
      if (!s.OpenFormat(error) || avformat_find_stream_info(s.format, nullptr) < 0) return false;
      avcodec_flush_buffers(s.codec);
      s.decoded = -1;
      s.flushing = false;
      if (!s.DecodeTo(index, error)) return false;
    }
  }
  return s.Convert(image, error);
}

}  // namespace vcli

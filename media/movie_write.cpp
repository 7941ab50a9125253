/*
 * Encodes a sequence of worlds into an .mkv, .mov or .mp4 file through FFmpeg, the extension
 * choosing container, encoder and pixel format from one table. Create makes the output file, opens
 * the encoder and writes the container's header; Add fills a reused frame, sends it and passes
 * finished packets to the muxer; End flushes the encoder, writes the trailer and seals the file,
 * and Place gives it its name. The muxer's bytes reach OutputFile through the callbacks in State,
 * which also keeps the write position. MovieOutputProblem tries the same settings on an encoder
 * without creating a file.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "media/movie.h"
#include "media/movie_common.h"
#include "media/parallel.h"
#include "media/pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace vcli {
namespace {

// One row ties an extension to its muxer, encoder and pixel formats. Equal format8 and format16
// mean that deeper worlds are written with 8 bits, which Create reads to leave `deep` false.
struct Output {
  const char* ext;
  const char* muxer;
  const char* encoder;
  AVPixelFormat format8, format16;  // for 8-bit worlds, for deeper ones
  bool index_first;                 // the index before the frames, for playing while fetched
};

// Lossless with alpha in .mkv and .mov; H.264 in .mp4 for previews, which
// keeps neither alpha nor more than 8 bits.
const Output OUTPUTS[] = {
    {"mkv", "matroska", "ffv1", AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA64LE, false},
    {"mov", "mov", "png", AV_PIX_FMT_RGBA, AV_PIX_FMT_RGBA64BE, true},
    {"mp4", "mp4", "libx264", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, true},
};

// The match is exact, so the extension has to come in lower case and without its dot. The result
// points into the static table and may be kept, as State::output does.
const Output* FindOutput(const std::string& ext) {
  for (const Output& o : OUTPUTS) {
    if (ext == o.ext) return &o;
  }
  return nullptr;
}

}  // namespace

bool IsMovieOutputExtension(const std::string& ext) {
  return FindOutput(ext) != nullptr;
}

namespace {

AVPixelFormat PixelFormatOf(const Output& output, vhost::Depth depth) {
  return depth == vhost::Depth::k8 ? output.format8 : output.format16;
}

// The encoder's settings for a movie: picture, rate and the codec's options.
void Configure(AVCodecContext* c, const Output& output, const MovieSettings& m,
               AVDictionary** options) {
  c->width = m.width;
  c->height = m.height;
  // One tick lasts one frame, so timestamps simply count 0, 1, 2. With time_scale 24000 and
  // frame_duration 1001 the tick is 1001/24000 s and the rate 24000/1001, about 23.976 fps.
  c->time_base = AVRational{m.frame_duration, static_cast<int>(m.time_scale)};
  c->framerate = AVRational{static_cast<int>(m.time_scale), m.frame_duration};
  c->pix_fmt = PixelFormatOf(output, m.depth);
  c->sample_aspect_ratio =
      AVRational{static_cast<int>(m.pixel_aspect.num), static_cast<int>(m.pixel_aspect.den)};
  c->thread_count = CodecThreads();  // from the process's thread budget
  const AVOutputFormat* muxer = av_guess_format(output.muxer, nullptr, nullptr);
  // Some containers keep the codec's headers once in their own header instead of in the stream.
  // The flag must be set before avcodec_open2, which is when the encoder decides where to put
  // them.
  if (muxer && (muxer->flags & AVFMT_GLOBALHEADER)) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (c->pix_fmt != AV_PIX_FMT_YUV420P) {
    // RGB in full range, in the sRGB display encoding's colours where those
    // are what it holds.
    c->colorspace = AVCOL_SPC_RGB;
    c->color_range = AVCOL_RANGE_JPEG;
    // Without the sRGB flag the primaries and transfer stay unspecified, so that a player is not
    // told something untrue about the values.
    if (m.srgb) {
      c->color_primaries = AVCOL_PRI_BT709;
      c->color_trc = AVCOL_TRC_IEC61966_2_1;
    }
  }
  if (std::strcmp(output.encoder, "ffv1") == 0) {
    // Version 3 checks every slice with a CRC and encodes slices in parallel.
    c->gop_size = 1;
    // Codec options only go into the dictionary here. The caller passes it to avcodec_open2 and
    // frees it afterwards.
    av_dict_set(options, "level", "3", 0);
    av_dict_set(options, "slicecrc", "1", 0);
  } else if (std::strcmp(output.encoder, "libx264") == 0) {
    av_dict_set(options, "crf", "18", 0);
    av_dict_set(options, "preset", "medium", 0);
    // These tags only describe the picture. The conversion set up in OpenEncoder has to produce
    // the same BT.709 matrix and limited range, so change both together.
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
  }
}

// The largest square picture FFmpeg's own size check lets through.
int LargestSquare() {
  // Binary search in which `low` passes the check and `high` does not. It ends at 16255, since
  // 16255 + 128 = 16383 and 16383 squared is 268402689, below 2^28 = 268435456, while 16256 gives
  // exactly 2^28 and is refused.
  int low = 1, high = 1 << 16;
  while (low + 1 < high) {
    const int mid = (low + high) / 2;
    (av_image_check_size(static_cast<unsigned>(mid), static_cast<unsigned>(mid), 0, nullptr) >= 0
         ? low
         : high) = mid;
  }
  return low;
}

// Opens the encoder with the movie's settings and closes it again: why it
// refuses them, in its own words where it logs them, or empty.
std::string EncoderRefusal(const AVCodec* encoder, const Output& output, const MovieSettings& m) {
  // The size is checked before the encoder is opened, so that a picture that is too large gets a
  // message naming the limit rather than a bare codec error.
  const std::string size = std::to_string(m.width) + "x" + std::to_string(m.height);
  if (av_image_check_size(static_cast<unsigned>(m.width), static_cast<unsigned>(m.height), 0,
                          nullptr) < 0) {
    // FFmpeg's limit: (width + 128) x (height + 128) below 2^31 / 8.
    return std::string("FFmpeg encodes pictures whose (width + 128) x (height + 128) is under ") +
           std::to_string(INT_MAX / 8) + ", at most " + std::to_string(LargestSquare()) + "x" +
           std::to_string(LargestSquare()) + " square, not " + size;
  }
  AVCodecContext* c = avcodec_alloc_context3(encoder);
  if (!c) return "out of memory";
  AVDictionary* options = nullptr;
  Configure(c, output, m, &options);
  LogCapture log;
  // avcodec_open2 removes the options it recognises and leaves the rest in the dictionary, so the
  // dictionary needs freeing whether or not the call succeeds. The log capture has to be in place
  // before this call to hold the encoder's reason.
  const int err = avcodec_open2(c, encoder, &options);
  av_dict_free(&options);
  avcodec_free_context(&c);
  if (err >= 0) return "";
  return std::string("the ") + output.encoder + " encoder refuses " + size + " at " +
         std::to_string(m.time_scale) + "/" + std::to_string(m.frame_duration) +
         " fps: " + (log.text().empty() ? AvError(err, "no reason given") : log.text());
}

}  // namespace

// Returns an empty string when the movie can be written. The cheap tests come first; only settings
// that pass them cost an actual opening of the encoder.
std::string MovieOutputProblem(const std::string& ext, const MovieSettings& settings) {
  QuietFfmpegLog();
  const Output* output = FindOutput(ext);
  if (!output) return "movies are written as .mkv, .mov or .mp4";
  const AVCodec* encoder = avcodec_find_encoder_by_name(output->encoder);
  if (!encoder)
    return std::string("this FFmpeg has no ") + output->encoder + " encoder for ." + ext;
  // 4:2:0 stores one chroma sample for each 2x2 block of pixels, so 1919x1080 is refused and
  // 1920x1080 goes on to the encoder.
  if (ext == "mp4" && (settings.width % 2 || settings.height % 2)) {
    return "H.264 in .mp4 takes even sizes only, not " + std::to_string(settings.width) + "x" +
           std::to_string(settings.height) + " (.mkv and .mov take any)";
  }
  return EncoderRefusal(encoder, *output, settings);
}

// Everything one movie needs while it is being written. FFmpeg holds this object's address as the
// opaque pointer of its callbacks, so it must stay where it was allocated; MovieWriter moves only
// the unique_ptr to it.
struct MovieWriter::State : CodecHandles {
  std::string path;
  std::unique_ptr<OutputFile> file;  // removes its temporary unless placed
  int64_t at = 0;                    // where the muxer writes next
  const Output* output = nullptr;
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  std::vector<uint8_t> rgb;  // flattened picture for H.264
  // What the muxer reads back of the file to move its index to the front.
  Source reread;
  AVIOContext* reread_io = nullptr;
  int width = 0, height = 0;
  bool deep = false;
  // Timestamp of the next picture in codec ticks. As a picture takes one tick, it is also the
  // count that frames() returns.
  int64_t next_pts = 0;

  // The body runs before the members and the CodecHandles base are destroyed, so the format
  // context is released while `file` and `io` still exist.
  ~State() {
    FreeIo(&reread_io);
    avformat_free_context(format);  // before the I/O it writes through
  }

  // The muxer's write callback. WriteAt either writes all of `size` or records an errno, so `at`
  // moves by what was really written and a recorded errno goes back to FFmpeg as a negative code.
  static int Write(void* opaque, uint8_t* data, int size) {
    State& s = *static_cast<State*>(opaque);
    s.at += static_cast<int64_t>(s.file->WriteAt(data, static_cast<size_t>(size), s.at));
    return s.file->failure() ? AVERROR(s.file->failure()) : size;
  }

  // The muxer's second pass over what it wrote; no other file is opened.
  static int OpenAgain(AVFormatContext* format, AVIOContext** pb, const char*, int flags,
                       AVDictionary**) {
    State& s = *static_cast<State*>(format->opaque);
    // Only a single reader is allowed at a time, and no writer, because `reread` and `reread_io`
    // hold the state of just one.
    if ((flags & AVIO_FLAG_WRITE) || s.reread_io) return AVERROR(EPERM);
    // The flush comes first because file->end() counts only bytes that have reached WriteAt.
    // Without it the second pass would miss whatever is still in the muxer's buffer.
    avio_flush(s.io);
    s.reread = Source{s.file->fd(), 0, s.file->end()};
    s.reread_io = NewIo(&s.reread, Source::Read, nullptr, Source::Seek);
    *pb = s.reread_io;
    return s.reread_io ? 0 : AVERROR(ENOMEM);
  }

  static int CloseAgain(AVFormatContext* format, AVIOContext* pb) {
    State& s = *static_cast<State*>(format->opaque);
    // Only the reader made by OpenAgain is closed here. The main `io` belongs to this State and is
    // refused.
    if (pb != s.reread_io) return AVERROR(EINVAL);
    FreeIo(&s.reread_io);
    return 0;
  }

  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    State& s = *static_cast<State*>(opaque);
    const int64_t to = SeekPosition(s.at, s.file->end(), offset, whence);
    // AVSEEK_SIZE only asks for the file's size, so it must not move the write position. After a
    // seek back, the next write lands before the end, which makes OutputFile give up its running
    // CRC; Seal then skips reading the file back.
    if (to >= 0 && whence != AVSEEK_SIZE) s.at = to;
    return to;
  }

  std::string Failure(const std::string& what, int code) const {
    // The file's own errno goes first: a full disk then reads as such, not as the general muxer
    // error it causes further up.
    if (file && file->failure()) return file->Failure(std::strerror(file->failure()));
    return "cannot write " + path + ": " + what + " (" + AvError(code, "FFmpeg error") + ")";
  }

  // Hands every packet the encoder has ready to the muxer. False with a
  // message, or with none once `stop` says so.
  bool Drain(std::string* error, const StopFn& stop = nullptr) {
    for (;;) {
      if (stop && stop()) {
        error->clear();
        return false;
      }
      int err = avcodec_receive_packet(codec, packet);
      // EAGAIN means the encoder wants another picture, EOF that a flush has delivered its last
      // packet. Both mean that nothing is waiting now.
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
      if (err < 0) {
        *error = Failure("the encoder failed", err);
        return false;
      }
      // Writing the header may have changed the stream's time base. Matroska counts milliseconds,
      // so at 24 fps the packet with timestamp 1 becomes 42.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // The muxer takes over the packet's data and leaves the packet blank, so the loop can reuse
      // it without an unref.
      err = av_interleaved_write_frame(format, packet);
      if (err < 0) {
        *error = Failure("the muxer failed", err);
        return false;
      }
    }
  }

  // Copies one world into `frame`. The caller has checked that the sizes agree and has made the
  // frame writable; both loops run over the movie's own width and height.
  void Fill(const vhost::World& world) {
    if (output->format8 == AV_PIX_FMT_YUV420P) {
      // No alpha in H.264: the picture flattened over black, which is the
      // colour premultiplied by alpha, rounded to 8 bits.
      const Image f = WorldToImage(world, SampleType::kF32);
      rgb.resize(static_cast<size_t>(width) * height * 3);
      for (size_t p = 0, n = static_cast<size_t>(width) * height; p < n; ++p) {
        const float a = std::clamp(f.f32[p * 4 + 3], 0.0f, 1.0f);
        for (int c = 0; c < 3; ++c) {
          // Colour is multiplied before it is clamped, so 3.0 at alpha 0.5 gives 1.5 and then 255,
          // while 0.8 at alpha 0.5 gives 0.4 and then 102. An infinite or NaN colour becomes
          // black.
          const float v = std::isfinite(f.f32[p * 4 + c]) ? f.f32[p * 4 + c] * a : 0.0f;
          rgb[p * 3 + c] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
        }
      }
      const uint8_t* planes[1] = {rgb.data()};
      const int strides[1] = {width * 3};
      sws_scale(sws, planes, strides, 0, height, frame->data, frame->linesize);
      return;
    }
    // `deep` has to agree with PixelFormatOf: the 64-bit formats below read image.u16, the 32-bit
    // ones image.u8, and WorldToImage is asked for just one of them.
    const Image image = WorldToImage(world, deep ? SampleType::kU16 : SampleType::kU8);
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    for (int y = 0; y < height; ++y) {
      // Rows are found by linesize, not width, because FFmpeg may pad each row for alignment.
      uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
      for (int x = 0; x < width; ++x) {
        const size_t i = (static_cast<size_t>(y) * width + x) * 4;
        if (format == AV_PIX_FMT_BGRA) {
          const uint8_t* p = &image.u8[i];
          uint8_t* d = row + static_cast<ptrdiff_t>(x) * 4;
          d[0] = p[2], d[1] = p[1], d[2] = p[0], d[3] = p[3];
        } else if (format == AV_PIX_FMT_RGBA) {
          std::memcpy(row + static_cast<ptrdiff_t>(x) * 4, &image.u8[i], 4);
        } else {
          // Bytes are placed one at a time, so the result does not depend on the machine's own
          // byte order: 0x1234 is stored as 12 34 for big-endian and as 34 12 for little-endian.
          const bool big = format == AV_PIX_FMT_RGBA64BE;
          for (int c = 0; c < 4; ++c) {
            const uint16_t v = image.u16[i + c];
            uint8_t* d = row + static_cast<ptrdiff_t>(x) * 8 + static_cast<ptrdiff_t>(c) * 2;
            d[big ? 0 : 1] = static_cast<uint8_t>(v >> 8);
            d[big ? 1 : 0] = static_cast<uint8_t>(v & 0xFF);
          }
        }
      }
    }
  }
};

MovieWriter::MovieWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined after State, since the unique_ptr can only delete a complete type. Destroying a writer
// that was not placed also removes its temporary file.
MovieWriter::~MovieWriter() = default;

int64_t MovieWriter::frames() const {
  return state_->next_pts;
}

namespace {

// The container and the encoder, set up and opened, and the conversion
// to YUV for H.264. False with a message.
bool OpenEncoder(MovieWriter::State& s, const MovieSettings& m, std::string* error) {
  // Has to run before OpenStream, which copies the stream's parameters, codec headers included,
  // from the opened encoder.
  const AVCodec* encoder = avcodec_find_encoder_by_name(s.output->encoder);
  if (!encoder) {
    *error = "cannot write " + s.path + ": this FFmpeg has no " + s.output->encoder + " encoder";
    return false;
  }
  if (avformat_alloc_output_context2(&s.format, nullptr, s.output->muxer, nullptr) < 0 ||
      !s.Allocate(encoder)) {
    *error = "cannot write " + s.path + ": out of memory";
    return false;
  }
  AVDictionary* options = nullptr;
  Configure(s.codec, *s.output, m, &options);
  const int err = avcodec_open2(s.codec, encoder, &options);
  av_dict_free(&options);
  if (err < 0) {
    *error = s.Failure("the encoder refused its settings", err);
    return false;
  }
  if (s.codec->pix_fmt != AV_PIX_FMT_YUV420P) return true;
  // Source and target have the same size, so the bicubic filter matters only for reducing chroma
  // to half width and height.
  s.sws = sws_getContext(s.width, s.height, AV_PIX_FMT_RGB24, s.width, s.height, AV_PIX_FMT_YUV420P,
                         SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (!s.sws) {
    *error = "cannot write " + s.path + ": no conversion to YUV";
    return false;
  }
  // Input is full-range RGB, output limited-range BT.709, so black becomes luma 16 and white 235.
  // swscale would otherwise use its BT.601 default, which disagrees with the tags set in
  // Configure. Brightness 0 and 1 << 16, which is 1.0 in 16.16 fixed point, leave the picture
  // unadjusted.
  sws_setColorspaceDetails(s.sws, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                           sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
  return true;
}

// The stream, the file's I/O and the container's header, and the frame the
// pictures are filled into. False with a message.
bool OpenStream(MovieWriter::State& s, std::string* error) {
  const std::string no_memory = "cannot write " + s.path + ": out of memory";
  s.stream = avformat_new_stream(s.format, nullptr);
  if (!s.stream || avcodec_parameters_from_context(s.stream->codecpar, s.codec) < 0) {
    *error = no_memory;
    return false;
  }
  // This is only a request: avformat_write_header may pick another time base, which is why Drain
  // rescales every packet.
  s.stream->time_base = s.codec->time_base;
  s.stream->sample_aspect_ratio = s.codec->sample_aspect_ratio;
  s.stream->avg_frame_rate = s.codec->framerate;
  s.stream->r_frame_rate = s.codec->framerate;
  s.io = NewIo(&s, nullptr, MovieWriter::State::Write, MovieWriter::State::Seek);
  if (!s.io) {
    *error = no_memory;
    return false;
  }
  // The I/O and both hooks must be in place before avformat_write_header, which already writes
  // through them. The custom I/O flag tells FFmpeg that `pb` is the caller's to close.
  s.format->pb = s.io;
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s.format->opaque = &s;
  s.format->io_open = MovieWriter::State::OpenAgain;
  s.format->io_close2 = MovieWriter::State::CloseAgain;
  AVDictionary* options = nullptr;
  // With faststart, the trailer step reads the media data back through OpenAgain and shifts it to
  // make room for the index at the front.
  if (s.output->index_first) av_dict_set(&options, "movflags", "+faststart", 0);
  const int err = avformat_write_header(s.format, &options);
  av_dict_free(&options);
  if (err < 0) {
    *error = s.Failure("the container header failed", err);
    return false;
  }
  // av_frame_get_buffer works out its planes from the format and size, so these are set first.
  s.frame->format = s.codec->pix_fmt;
  s.frame->width = s.width;
  s.frame->height = s.height;
  if (av_frame_get_buffer(s.frame, 0) < 0) {
    *error = no_memory;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<MovieWriter> MovieWriter::Create(const std::string& path,
                                                 const MovieSettings& settings, std::string* error,
                                                 std::shared_ptr<OutputFolder> folder) {
  QuietFfmpegLog();
  const std::string ext = ExtensionOf(path);
  const Output* output = FindOutput(ext);
  // MovieOutputProblem is called here only for cases in which it returns a message. Other settings
  // are first tried when OpenEncoder opens the real encoder.
  if (!output || (ext == "mp4" && (settings.width % 2 || settings.height % 2))) {
    *error = path + ": " + MovieOutputProblem(ext, settings);
    return nullptr;
  }
  auto s = std::make_unique<State>();
  s->path = path;
  s->output = output;
  s->width = settings.width;
  s->height = settings.height;
  s->deep = settings.depth != vhost::Depth::k8 && output->format16 != output->format8;
  // In the target's folder, so the rename stays on one file system; hidden
  // meanwhile.
  s->file = OutputFile::Create(path, error, std::move(folder));
  // The file is needed first, because the header is written into it. On a failure at any step `s`
  // is destroyed, which takes the temporary file with it.
  if (!s->file || !OpenEncoder(*s, settings, error) || !OpenStream(*s, error)) return nullptr;
  return std::unique_ptr<MovieWriter>(new MovieWriter(std::move(s)));
}

std::unique_ptr<MovieWriter> MovieWriter::Create(const std::string& path, int width, int height,
                                                 vhost::Depth depth, uint32_t time_scale,
                                                 int32_t frame_duration, std::string* error,
                                                 std::shared_ptr<OutputFolder> folder) {
  // Pixel aspect and the sRGB flag have no parameter here and stay at MovieSettings' own defaults.
  return Create(path, MovieSettings{width, height, depth, time_scale, frame_duration}, error,
                std::move(folder));
}

bool MovieWriter::Add(const vhost::World& world, std::string* error) {
  State& s = *state_;
  if (world.width() != s.width || world.height() != s.height) {
    *error = "internal: a " + std::to_string(world.width()) + "x" + std::to_string(world.height()) +
             " frame for a movie of another size";
    return false;
  }
  // The encoder may still hold a reference to the previous picture. This gives the frame a new
  // buffer in that case, so that Fill does not overwrite a picture still waiting to be encoded.
  if (av_frame_make_writable(s.frame) < 0) {
    *error = "cannot write " + s.path + ": out of memory";
    return false;
  }
  s.Fill(world);
  s.frame->pts = s.next_pts++;
  const int err = avcodec_send_frame(s.codec, s.frame);
  if (err < 0) {
    *error = s.Failure("the encoder failed", err);
    return false;
  }
  // Draining after each picture until the encoder asks for more keeps the next avcodec_send_frame
  // from being refused with EAGAIN.
  return s.Drain(error);
}

// A stop returns false with an empty error, a failure returns false with a message; callers tell
// them apart by that.
bool MovieWriter::End(const StopFn& stop, std::string* error) {
  State& s = *state_;
  // A null frame starts the flush: encoders such as libx264 hold back pictures, and these come out
  // in the Drain below. EOF means the flush had already begun.
  int err = avcodec_send_frame(s.codec, nullptr);
  if (err < 0 && err != AVERROR_EOF) {
    *error = s.Failure("the encoder failed", err);
    return false;
  }
  if (!s.Drain(error, stop)) return false;
  err = av_write_trailer(s.format);
  // The trailer's last bytes may still sit in the buffer, so the errors are checked only after
  // this flush.
  avio_flush(s.io);
  if (err < 0 || s.io->error < 0 || s.file->failure()) {
    *error = s.Failure("the container's end failed", err < 0 ? err : s.io->error);
    return false;
  }
  // The last chance to stop before Seal, which waits for the disk and may read the whole file
  // back.
  if (stop && stop()) {
    error->clear();
    return false;
  }
  return s.file->Seal(nullptr, error);
}

Placed MovieWriter::Place(const Placing& placing, std::string* error) {
  return state_->file->Place(placing, error);
}

bool MovieWriter::Finish(bool replace, std::string* error) {
  Placing placing;
  placing.replace = replace;
  // A file that already existed and was kept counts as success; only kFailed makes this false.
  return End(nullptr, error) && Place(placing, error) != Placed::kFailed;
}

}  // namespace vcli

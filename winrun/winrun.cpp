// velltrace_winrun: loads the effect as the compositing host does and drives
// it through our host, printing a report that is the same on every system.
//
//   on Windows:  velltrace_winrun <Mirevo.aex>
//   elsewhere:   velltrace_winrun <Mirevo.aex> <module>
//
// On Windows the system loader opens Mirevo.aex and the descriptor comes from
// its resources through FindResourceEx; elsewhere our reader takes the
// descriptor out of the same file and the effect built for this system is
// loaded instead. Both then find the entry function by the name the
// descriptor gives and run the same commands, so comparing the two reports
// compares the Windows library with the native build byte for byte.
//
// The report goes to standard output; the exit status is 1 when a check
// failed, 2 when the effect could not be loaded at all.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/descriptor.h"
#include "host/host.h"
#include "host/module.h"
#include "host/world.h"
#include "resources/descriptor.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

namespace fmt = veffect::descriptor;
using vhost::Depth;

// The effect's controls as the host stores them.
constexpr int32_t PARAM_SAMPLES = 1;
constexpr int32_t PARAM_OVERRIDE_SHUTTER = 2;
constexpr int32_t PARAM_SHUTTER_ANGLE = 3;
constexpr int32_t PARAM_NATIVE_BLUR = 4;
constexpr int32_t NATIVE_BLUR_ON = 1;
constexpr int32_t NATIVE_BLUR_OFF = 2;

// Collects the whole report in memory; main writes it out once at the end, so a run that stops
// early still shows what it had found. A failed check sets failed_ for good, since nothing here
// resets it, and Run turns it into exit status 1.
class Report {
 public:
  void Line(const std::string& text) {
    text_ += text;
    text_ += '\n';
  }
  // The arguments go to snprintf unchecked, so callers cast integers to int or unsigned and pass
  // c_str(), never a std::string. A line longer than 511 characters is cut; text whose length
  // isn't bounded, such as call lists and descriptions, is built as a string and given to Line.
  template <typename... Args>
  void Format(const char* format, Args... args) {
    char line[512];
    std::snprintf(line, sizeof line, format, args...);
    Line(line);
  }
  // Records a failure and carries on; a caller that cannot continue has to return by itself. The
  // word FAILED is also what the wine test searches for in the native report, so changing it here
  // means changing it there.
  void Check(const std::string& what, bool ok) {
    Line("check " + what + ": " + (ok ? "ok" : "FAILED"));
    if (!ok) failed_ = true;
  }
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool failed_ = false;
};

// Pads to eight digits, so 10 becomes 0000000A and two results can be joined without losing a zero
// between them.
std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(v));
  return text;
}

// FNV-1a, 64 bits: a short fingerprint of output bytes.
std::string Fingerprint(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    // The byte goes in before the multiplication; swapping the two steps gives a different hash.
    // The product wraps modulo 2^64, which unsigned arithmetic guarantees. With no bytes the start
    // value comes back unchanged.
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return Hex32(uint32_t(h >> 32)) + Hex32(uint32_t(h));
}

std::string HexBytes(const std::string& bytes) {
  std::string out;
  char text[4];
  // Reading as unsigned char matters: a plain char above 0x7F may be negative and would print as
  // eight digits, FFFFFFE9 instead of E9, too long for the four-byte buffer.
  for (unsigned char c : bytes) {
    std::snprintf(text, sizeof text, "%02X", unsigned(c));
    out += text;
  }
  return out;
}

// Keeps a text on one report line and in printable ASCII. A line feed becomes \x0A and a carriage
// return \r, and a backslash is doubled so that a real one cannot be mistaken for the start of an
// escape. Double quotes pass through unchanged.
std::string Escaped(const std::string& text) {
  std::string out;
  char code[8];
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(code, sizeof code, "\\x%02X", unsigned(c));
      out += code;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string Rect(const PF_LRect& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + ")";
}

// ---- Loading ---------------------------------------------------------------

void* LookUp(void* handle, const std::string& name) {
#if defined(_WIN32)
  // Like dlsym below, this gives null for an unknown name; Run tests for that before it makes a
  // host.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name.c_str()));
#else
  return dlsym(handle, name.c_str());
#endif
}

#if defined(_WIN32)
// Takes the bytes from the library that is already loaded, so the path is ignored here. Both
// versions share one signature so that Run can call either without knowing the system. On failure
// bytes is left as it was and error says which step failed.
bool ReadDescriptor(const std::string&, const vhost::Module& module, std::vector<uint8_t>* bytes,
                    std::string* error) {
  const HMODULE handle = static_cast<HMODULE>(module.native_handle());
  HRSRC found = FindResourceExA(handle, fmt::RESOURCE_TYPE, MAKEINTRESOURCEA(fmt::RESOURCE_ID),
                                fmt::RESOURCE_LANGUAGE);
  if (!found) {
    *error = "FindResourceEx found no descriptor (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // The loaded resource is part of the module's own image and needs no release, but it lasts only
  // as long as the module. That is why the bytes are copied out below.
  HGLOBAL loaded = LoadResource(handle, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) {
    *error = "LoadResource failed (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  const auto* begin = static_cast<const uint8_t*>(data);
  bytes->assign(begin, begin + SizeofResource(handle, found));
  return true;
}
#else
// Here the module is ignored instead: it is the native build, and the descriptor has to come from
// the Windows file at aex_path.
bool ReadDescriptor(const std::string& aex_path, const vhost::Module&, std::vector<uint8_t>* bytes,
                    std::string* error) {
  return vhost::ReadLibraryDescriptor(aex_path, bytes, error);
}
#endif

// ---- What the report shows ---------------------------------------------------

void PrintCalls(Report& r, vhost::Host& host) {
  // Prints the calls recorded since the last clearing, in order, and then empties the record.
  // Calling this after each step is what puts a call under the step that caused it; a step that
  // skips it passes its calls on to the next one printed.
  for (const vhost::CallRecord& c : host.Calls()) {
    std::string line = "  call " + c.name + "(";
    for (size_t i = 0; i < c.args.size(); ++i) {
      line += (i ? "," : "") + std::to_string(c.args[i]);
    }
    line += ")";
    if (!c.text.empty()) line += " \"" + Escaped(c.text) + "\"";
    if (c.failed) line += " FAULT";
    r.Line(line);
  }
  host.ClearCalls();
}

// Shows what is still held after a step. The counters are copied and not reset here, and nothing
// is checked: a difference between the systems appears when the reports are compared, and Run
// checks the violations at the end.
void PrintBalance(Report& r, vhost::Host& host) {
  const vhost::Counters c = host.counters();
  r.Format(
      "  left over: suites %d, handles %d, layer checkouts %d, parameter checkouts %d; "
      "violations %d",
      int(c.suites_outstanding), int(c.handles_alive), int(c.layer_checkouts_outstanding),
      int(c.param_checkouts_outstanding), int(c.violations));
}

// Tells a missing pointer from an empty text: null prints without quotes, an empty string as a
// pair of quotes.
std::string Text(const char* text) {
  return text ? "\"" + Escaped(text) + "\"" : "null";
}

void PrintParam(Report& r, int32_t index, const PF_ParamDef& p) {
  // The name is a fixed array that need not end in a zero byte when it is full, so the length is
  // bounded by the array's size.
  const std::string name(p.name, strnlen(p.name, sizeof p.name));
  r.Format("param %d: id %d type %d name \"%s\" flags 0x%X ui_flags 0x%X", int(index), int(p.uu.id),
           int(p.param_type), Escaped(name).c_str(), unsigned(p.flags), unsigned(p.ui_flags));
  // The values live in a union, so the type decides which member may be read. A type not listed
  // gets only the common line above.
  switch (p.param_type) {
    case PF_Param_SLIDER:
      r.Format("  slider value %d default %d valid %d..%d slider %d..%d", int(p.u.sd.value),
               int(p.u.sd.dephault), int(p.u.sd.valid_min), int(p.u.sd.valid_max),
               int(p.u.sd.slider_min), int(p.u.sd.slider_max));
      break;
    case PF_Param_FIX_SLIDER:
      // Fixed-point values have 16 fraction bits and are printed raw in hex, which avoids
      // rounding: 180 degrees is 180 * 65536, shown as 0xB40000.
      r.Format(
          "  fixed value 0x%X default 0x%X valid 0x%X..0x%X slider 0x%X..0x%X precision %d "
          "display 0x%X",
          unsigned(p.u.fd.value), unsigned(p.u.fd.dephault), unsigned(p.u.fd.valid_min),
          unsigned(p.u.fd.valid_max), unsigned(p.u.fd.slider_min), unsigned(p.u.fd.slider_max),
          int(p.u.fd.precision), unsigned(p.u.fd.display_flags));
      break;
    case PF_Param_CHECKBOX:
      r.Format("  checkbox value %d default %d label %s", int(p.u.bd.value), int(p.u.bd.dephault),
               Text(p.u.bd.u.nameptr).c_str());
      break;
    case PF_Param_POPUP:
      r.Format("  popup value %d default %d choices %d names %s", int(p.u.pd.value),
               int(p.u.pd.dephault), int(p.u.pd.num_choices), Text(p.u.pd.u.namesptr).c_str());
      break;
    default:
      break;
  }
}

// A partly transparent pattern that moves with time, with colours that
// exercise every channel.
class PatternLayer : public vhost::LayerSource {
 public:
  static constexpr int32_t WIDTH = 29;
  static constexpr int32_t HEIGHT = 19;

  // The layer drifts right and down as time passes, so samples taken at different times differ in
  // place as well as in colour. At time 1000 left is 3 + 4 = 7 and top is -2 + 1 = -1, giving
  // (7,-1)-(36,18). Divisions drop the fraction, so the position moves in whole pixels.
  PF_LRect Bounds(const vhost::SampleRequest& request) override {
    const int32_t left = 3 + request.what_time / 250;
    const int32_t top = -2 + request.what_time / 600;
    return PF_LRect{left, top, left + WIDTH, top + HEIGHT};
  }

  bool Render(const vhost::SampleRequest& request, vhost::World& into) override {
    // Samples can be asked for at negative times. Without this the remainders below could be
    // negative, and the casts to uint32_t would turn them into huge channel values.
    const int32_t t = request.what_time < 0 ? -request.what_time : request.what_time;
    for (int32_t y = 0; y < into.height(); ++y) {
      for (int32_t x = 0; x < into.width(); ++x) {
        const uint32_t a = uint32_t((x * 7 + y * 3 + t / 100) % 6);  // 0 to 5 of 5
        const uint32_t c1 = uint32_t((x * 13 + t / 50) % 17);        // of 16
        const uint32_t c2 = uint32_t((y * 5 + x) % 11);              // of 10
        const uint32_t c3 = uint32_t((x + y + t / 70) % 9);          // of 8
        // The small whole numbers are scaled to the range of the depth. With a = 5, alpha is 255
        // at 8 bits, 32765 at 16 bits and 1.0 in float. Integer factors keep the 8- and 16-bit
        // patterns free of rounding, so they are the same on every system.
        switch (into.depth()) {
          case Depth::k8:
            into.at<PF_Pixel>(x, y) =
                PF_Pixel{uint8_t(a * 51), uint8_t(c1 * 15), uint8_t(c2 * 25), uint8_t(c3 * 31)};
            break;
          case Depth::k16:
            into.at<PF_Pixel16>(x, y) = PF_Pixel16{uint16_t(a * 6553), uint16_t(c1 * 2048),
                                                   uint16_t(c2 * 3276), uint16_t(c3 * 4096)};
            break;
          case Depth::k32:
            into.at<PF_PixelFloat>(x, y) =
                PF_PixelFloat{float(a) / 5.0f, float(c1) / 16.0f, float(c2) / 10.0f,
                              float(c3) / 8.0f - 0.25f};  // below zero and above one too
            break;
        }
      }
    }
    return true;
  }
};

// One frame to render: the control values, the frame's own settings and what is made to go wrong.
// Rows in Frames fill the fields by position, so a new field belongs at the end with a default
// value, or existing rows change meaning.
struct FrameCase {
  const char* what;
  Depth depth;
  int32_t samples;
  int32_t override_shutter;
  // Whole degrees; RunFrame converts them to the 16.16 value the host stores.
  int32_t shutter_degrees;
  int32_t native_blur;
  int32_t current_time;
  int32_t row_padding;
  // Armed before the frame and cleared after it. Each names a callback, which call of it fails,
  // and the code it fails with.
  std::vector<vhost::Fault> faults;
  // Null means that no suite is withheld.
  const char* missing_suite = nullptr;  // with its version
  int32_t missing_suite_version = 0;
  bool force_bad_format = false;
  bool null_output = false;
};

// Renders one case and prints all that can be observed of it. Result codes are printed and not
// judged, since many cases are meant to fail; the comparison of the two reports judges them. The
// only check made here is on the memory guards.
void RunFrame(Report& r, vhost::Host& host, const FrameCase& f) {
  r.Line("frame: " + std::string(f.what));
  // All four controls are set for every case because the host keeps their values from one frame to
  // the next.
  host.SetParamValue(PARAM_SAMPLES, f.samples);
  host.SetParamValue(PARAM_OVERRIDE_SHUTTER, f.override_shutter);
  host.SetParamValue(PARAM_SHUTTER_ANGLE, f.shutter_degrees * 65536);
  host.SetParamValue(PARAM_NATIVE_BLUR, f.native_blur);
  for (const vhost::Fault& fault : f.faults) {
    host.InjectFault(fault);
    r.Format("  fault: %s call %d fails with %d", fault.callback.c_str(), int(fault.nth),
             int(fault.code));
  }
  if (f.missing_suite) {
    host.SetSuiteFault(f.missing_suite, f.missing_suite_version, vhost::SuiteFault::kMissing);
    r.Format("  fault: suite \"%s\" %d missing", f.missing_suite, int(f.missing_suite_version));
  }
  if (f.force_bad_format) {
    host.ForcePixelFormat(true, PF_PixelFormat_INVALID);
    r.Line("  fault: pixel format reported as \"badf\"");
  }

  vhost::FrameSpec spec;
  spec.depth = f.depth;
  spec.current_time = f.current_time;
  // Larger than the 29 x 19 layer, so the effect must also cope with places where a sample has no
  // pixels. At time 1000 the layer covers (7,-1)-(36,18): one row falls outside the top, and there
  // are bare columns at both sides.
  spec.request_rect = PF_LRect{0, 0, 40, 24};
  spec.row_padding = f.row_padding;
  spec.null_output = f.null_output;
  PatternLayer layer;
  vhost::World output;
  vhost::FrameReport report;
  // The returned code is not used, because the report holds the codes of pre-render and render
  // separately.
  host.RenderFrame(spec, layer, &output, &report);
  // The code above only adds faults and never takes one back, so they are dropped here before the
  // next case sets its own.
  host.ClearFaults();

  // When render was never sent its code says nothing about the effect, so the line marks it.
  r.Format("  pre-render %d, render %d%s", int(report.pre_render_result), int(report.render_result),
           report.render_sent ? "" : " (not sent)");
  r.Line("  result rect " + Rect(report.pre_output.result_rect) + " max " +
         Rect(report.pre_output.max_result_rect));
  for (const vhost::SampleRequest& s : report.checkouts) {
    r.Format("  checkout %d at %d step %d scale %u rect %s", int(s.checkout_id), int(s.what_time),
             int(s.time_step), unsigned(s.time_scale), Rect(s.request.rect).c_str());
  }
  // A frame that ended without an output world has no bytes to hash; the missing line is itself
  // part of the comparison.
  if (!output.empty()) {
    r.Format("  output %dx%d depth %d bytes %s", int(output.width()), int(output.height()),
             int(output.depth()), Fingerprint(output.PackedBytes()).c_str());
  }
  for (int32_t id : report.left_checked_out) r.Format("  left checked out: %d", int(id));
  r.Check("world guards intact", report.guards_intact);
  PrintCalls(r, host);
  PrintBalance(r, host);
}

std::vector<FrameCase> Frames() {
  using vhost::Fault;
  // Read a row in the order of FrameCase. The first one is 8-bit, 5 samples, override off, 180
  // degrees, native blur off, time 1000, no row padding and no faults. The fields after faults
  // keep their defaults here; the cases that need them are built by name below.
  std::vector<FrameCase> frames = {
      {"8-bit, 5 samples, composition shutter", Depth::k8, 5, 0, 180, NATIVE_BLUR_OFF, 1000, 0, {}},
      {"16-bit, 7 samples, own shutter 270", Depth::k16, 7, 1, 270, NATIVE_BLUR_OFF, 3000, 12, {}},
      {"float, 4 samples, native blur", Depth::k32, 4, 0, 180, NATIVE_BLUR_ON, 2000, 0, {}},
      {"float, 1 sample, own shutter 720", Depth::k32, 1, 1, 720, NATIVE_BLUR_OFF, 500, 4, {}},
      {"8-bit, a later sample's checkout fails",
       Depth::k8,
       4,
       0,
       180,
       NATIVE_BLUR_OFF,
       1000,
       0,
       {Fault{"checkout_layer_pixels", 3, PF_Err_INTERNAL_STRUCT_DAMAGED}}},
      {"16-bit, no memory for the sums",
       Depth::k16,
       3,
       0,
       180,
       NATIVE_BLUR_OFF,
       1000,
       0,
       {Fault{"host_new_handle", 1, 0}}},
      {"16-bit, an iterate pass is cancelled",
       Depth::k16,
       3,
       0,
       180,
       NATIVE_BLUR_OFF,
       1000,
       0,
       {Fault{"iterate16", 2, PF_Interrupt_CANCEL}}},
      {"float, pre-render checkout fails",
       Depth::k32,
       6,
       0,
       180,
       NATIVE_BLUR_OFF,
       1000,
       0,
       {Fault{"checkout_layer", 4, PF_Interrupt_CANCEL}}},
  };
  FrameCase no_float{
      "float, no float iterate suite", Depth::k32, 3, 0, 180, NATIVE_BLUR_OFF, 1000, 0, {}};
  no_float.missing_suite = kPFIterateFloatSuite;
  no_float.missing_suite_version = kPFIterateFloatSuiteVersion1;
  frames.push_back(no_float);
  FrameCase bad_format{
      "8-bit, unknown pixel format", Depth::k8, 3, 0, 180, NATIVE_BLUR_OFF, 1000, 0, {}};
  bad_format.force_bad_format = true;
  frames.push_back(bad_format);
  FrameCase no_output{"8-bit, no output world", Depth::k8, 3, 0, 180, NATIVE_BLUR_OFF, 1000, 0, {}};
  no_output.null_output = true;
  frames.push_back(no_output);
  return frames;
}

// Sends the commands in the order a host does: about, global setup, parameter setup, then the
// interface and the frames. Parameter setup has to come before the later steps, which set and read
// controls by index.
void RunCommands(Report& r, vhost::Host& host, const vhost::Descriptor& descriptor) {
  host.SetThreads(2);  // fixed, so that nothing in the report depends on the machine

  std::string about;
  r.Format("about: %d", int(host.About(&about)));
  r.Line("  text " + Escaped(about));
  r.Line("  bytes " + HexBytes(about));
  PrintCalls(r, host);

  r.Format("global setup: %d", int(host.GlobalSetup()));
  const PF_OutData& out = host.out_data();
  r.Format("  my_version 0x%08X out_flags 0x%08X out_flags2 0x%08X", unsigned(out.my_version),
           unsigned(out.out_flags), unsigned(out.out_flags2));
  // A host reads these values from the descriptor before it runs any code of the effect, so the
  // two sources have to say the same. The flags are signed in out_data and unsigned in the
  // descriptor, hence the casts below.
  r.Check("version agrees with the descriptor", out.my_version == descriptor.version);
  r.Check("out_flags agree with the descriptor", uint32_t(out.out_flags) == descriptor.out_flags);
  r.Check("out_flags2 agree with the descriptor",
          uint32_t(out.out_flags2) == descriptor.out_flags2);
  PrintCalls(r, host);

  r.Format("params setup: %d", int(host.ParamsSetup()));
  // Index 0 is the input layer, which is not one of the effect's controls.
  for (size_t i = 1; i < host.params().size(); ++i) {
    PrintParam(r, int32_t(i), host.params()[i]);
  }
  PrintCalls(r, host);

  // One interface step: the override value in place before the command, which command to send, and
  // whether the host's suite pointer is null.
  struct UiStep {
    const char* what;
    int32_t override_shutter;
    int32_t changed;  // 0: update-params-UI, else the parameter that changed
    bool null_pica;
  } steps[] = {
      {"update params UI, override on", 1, 0, false},
      {"update params UI, override off", 0, 0, false},
      {"user changed samples, override on", 1, PARAM_SAMPLES, false},
      {"user changed override, override off", 0, PARAM_OVERRIDE_SHUTTER, false},
      {"user changed native blur, no suite host", 1, PARAM_NATIVE_BLUR, true},
  };
  for (const UiStep& s : steps) {
    host.SetParamValue(PARAM_OVERRIDE_SHUTTER, s.override_shutter);
    host.SetPicaNull(s.null_pica);
    // Zero can stand for the other command because it is the index of the layer, which no step
    // reports as changed.
    const PF_Err err = s.changed ? host.UserChangedParam(s.changed) : host.UpdateParamsUI();
    host.ClearFaults();
    r.Format("%s: %d", s.what, int(err));
    // Printed whatever the code was, so a step that fails also shows what it did to the control.
    r.Format("  shutter angle ui_flags 0x%X",
             unsigned(host.params()[PARAM_SHUTTER_ANGLE].ui_flags));
    PrintCalls(r, host);
    PrintBalance(r, host);
  }

  // Sent as bare numbers, without the preparation the named commands get. Their codes are only
  // printed: the test is that both builds answer alike.
  const PF_Cmd unhandled[] = {2, PF_Cmd_GLOBAL_SETDOWN, PF_Cmd_RENDER, 25, -1};
  for (const PF_Cmd cmd : unhandled) {
    r.Format("selector %d: %d", int(cmd), int(host.Send(cmd)));
  }
  PrintCalls(r, host);

  for (const FrameCase& f : Frames()) RunFrame(r, host, f);
}

// ---- A hostile host ----------------------------------------------------------

// Records a host may leave out or cut short, sent straight to the entry
// function. The effect must answer with a code, under wine as natively, and
// write nothing.
struct HostileRecords {
  // Starts from complete records, which a case then spoils in one place. The host's in_data and
  // parameter definitions are copied, so spoiling them leaves the host's own intact. The object
  // holds pointers into itself, so it must not be copied or moved; RunHostile builds a new one in
  // place for each case.
  explicit HostileRecords(vhost::Host& host) : in(host.in_data()) {
    // No command of our host is current: should the effect call back
    // anyway, the host's callbacks refuse instead of serving it.
    in.effect_ref = nullptr;
    in.num_params = int32_t(host.params().size());
    // The list has five places: the layer at 0 and the controls at 1 to 4.
    for (size_t i = 0; i < host.params().size() && i < 5; ++i) {
      defs[i] = host.params()[i];
      list[i] = &defs[i];
    }
    // Seven letters and the closing zero. With a message already there, the comparison in
    // RunHostile also notices an effect that writes an empty one.
    std::memcpy(out.return_msg, "hostile", 8);
    pre = PF_PreRenderExtra{&pre_in, &pre_out, &pre_cb};
    render = PF_SmartRenderExtra{&render_in, &render_cb};
  }
  PF_InData in;
  PF_OutData out{};
  PF_ParamDef defs[5] = {};
  PF_ParamDef* list[5] = {};
  PF_PreRenderCallbacks pre_cb{};
  PF_SmartRenderCallbacks render_cb{};
  PF_PreRenderInput pre_in{};
  PF_PreRenderOutput pre_out{};
  PF_PreRenderExtra pre{};
  PF_SmartRenderInput render_in{};
  PF_SmartRenderExtra render{};
  // These pointers are what the entry function receives. Keeping them apart from the records lets
  // a case remove a whole record, by setting in_data to null, or just one field of it, such as
  // in.utils.
  PF_InData* in_data = &in;
  PF_OutData* out_data = &out;
  PF_ParamDef** params = list;
  // Stays null unless a case sets it, which is why the cases named "no extra" spoil nothing.
  void* extra = nullptr;
};

// An output whose accumulation size wraps 64 bits: 2^30 x 2^30 16-byte sums.
uint8_t g_huge_pixels[64];
// Reports success yet hands over no world, so the effect cannot rely on the code alone.
PF_Err NoPixels(PF_ProgPtr, int32_t, PF_EffectWorld** world) {
  *world = nullptr;
  return PF_Err_NONE;
}
// The output has 2^30 * 2^30 = 2^60 pixels; at 16 bytes each that is 2^64, which is 0 in 64 bits.
// An unguarded size would ask for nothing and get it. The world is static because the effect uses
// the pointer after this returns.
PF_Err HugeOutput(PF_ProgPtr, PF_EffectWorld** world) {
  static PF_EffectWorld huge{};
  huge.width = 1 << 30;
  huge.height = 1 << 30;
  huge.world_flags = PF_WorldFlag_DEEP;
  // Only 64 bytes stand behind the claimed size: the address is there to be non-null, and the
  // effect has to give up before it touches a pixel.
  huge.data = g_huge_pixels;
  *world = &huge;
  return PF_Err_NONE;
}
// If the effect calls this on its way out, the error must not replace the out-of-memory code that
// the case expects.
PF_Err Refused(PF_ProgPtr, int32_t) {
  return PF_Err_BAD_CALLBACK_PARAM;
}

struct HostileCase {
  const char* what;
  PF_Cmd cmd;
  // A plain function pointer, so the lambdas in the table cannot capture anything; data a case
  // needs beyond the records has to be static.
  void (*spoil)(HostileRecords&);
  PF_Err expected;
};

// All cases but the last expect PF_Err_BAD_CALLBACK_PARAM. The last has well-formed records and
// fails on size, so it expects PF_Err_OUT_OF_MEMORY.
const HostileCase HOSTILE_CASES[] = {
    {"about, no in_data", PF_Cmd_ABOUT, [](HostileRecords& h) { h.in_data = nullptr; },
     PF_Err_BAD_CALLBACK_PARAM},
    {"about, no out_data", PF_Cmd_ABOUT, [](HostileRecords& h) { h.out_data = nullptr; },
     PF_Err_BAD_CALLBACK_PARAM},
    {"about, no utils", PF_Cmd_ABOUT, [](HostileRecords& h) { h.in.utils = nullptr; },
     PF_Err_BAD_CALLBACK_PARAM},
    {"global setup, no out_data", PF_Cmd_GLOBAL_SETUP,
     [](HostileRecords& h) { h.out_data = nullptr; }, PF_Err_BAD_CALLBACK_PARAM},
    {"params setup, no in_data", PF_Cmd_PARAMS_SETUP,
     [](HostileRecords& h) { h.in_data = nullptr; }, PF_Err_BAD_CALLBACK_PARAM},
    {"params setup, no utils", PF_Cmd_PARAMS_SETUP, [](HostileRecords& h) { h.in.utils = nullptr; },
     PF_Err_BAD_CALLBACK_PARAM},
    {"update params UI, no params", PF_Cmd_UPDATE_PARAMS_UI,
     [](HostileRecords& h) { h.params = nullptr; }, PF_Err_BAD_CALLBACK_PARAM},
    {"update params UI, the list {layer, null}", PF_Cmd_UPDATE_PARAMS_UI,
     [](HostileRecords& h) {
       // With a count of 2 the valid indexes are 0 and 1. The shutter angle at index 3 lies beyond
       // the count, although the list still has an entry there.
       h.in.num_params = 2;
       h.list[1] = nullptr;
     },
     PF_Err_BAD_CALLBACK_PARAM},
    {"user changed param, three parameters", PF_Cmd_USER_CHANGED_PARAM,
     [](HostileRecords& h) { h.in.num_params = 3; }, PF_Err_BAD_CALLBACK_PARAM},
    {"user changed param, no in_data", PF_Cmd_USER_CHANGED_PARAM,
     [](HostileRecords& h) { h.in_data = nullptr; }, PF_Err_BAD_CALLBACK_PARAM},
    {"pre-render, no extra", PF_Cmd_SMART_PRE_RENDER, [](HostileRecords&) {},
     PF_Err_BAD_CALLBACK_PARAM},
    {"pre-render, no output record", PF_Cmd_SMART_PRE_RENDER,
     [](HostileRecords& h) {
       h.pre.output = nullptr;
       // The rest of the record has to reach the effect; with extra left null this would repeat
       // the case without extra.
       h.extra = &h.pre;
     },
     PF_Err_BAD_CALLBACK_PARAM},
    {"pre-render, no callbacks", PF_Cmd_SMART_PRE_RENDER,
     [](HostileRecords& h) {
       h.pre.cb = nullptr;
       h.extra = &h.pre;
     },
     PF_Err_BAD_CALLBACK_PARAM},
    {"pre-render, four parameters", PF_Cmd_SMART_PRE_RENDER,
     [](HostileRecords& h) {
       // Indexes 0 to 3 remain, so the last control, native blur at 4, is the one missing.
       h.in.num_params = 4;
       h.extra = &h.pre;
     },
     PF_Err_BAD_CALLBACK_PARAM},
    {"render, no extra", PF_Cmd_SMART_RENDER, [](HostileRecords&) {}, PF_Err_BAD_CALLBACK_PARAM},
    {"render, no input record", PF_Cmd_SMART_RENDER,
     [](HostileRecords& h) {
       h.render.input = nullptr;
       h.extra = &h.render;
     },
     PF_Err_BAD_CALLBACK_PARAM},
    {"render, no utils", PF_Cmd_SMART_RENDER,
     [](HostileRecords& h) {
       h.in.utils = nullptr;
       h.extra = &h.render;
     },
     PF_Err_BAD_CALLBACK_PARAM},
    {"render, sums whose size wraps 64 bits", PF_Cmd_SMART_RENDER,
     [](HostileRecords& h) {
       // Pre-render data is a handle, a pointer to the block's address: pre_render_data leads to
       // block, and block to the number 1. Both are static because the entry function reads them
       // after this lambda has returned.
       static int32_t count = 1;
       static void* block = &count;
       h.render_in.pre_render_data = &block;
       h.render_cb = PF_SmartRenderCallbacks{&NoPixels, &Refused, &HugeOutput};
       h.extra = &h.render;
     },
     PF_Err_OUT_OF_MEMORY},
};

// Calls the entry function directly, without the host's own preparation, and checks both the code
// and that out_data is unchanged. It needs the host after parameter setup, since the records are
// copied from its list.
void RunHostile(Report& r, vhost::Host& host, PF_EntryFunc entry) {
  for (const HostileCase& c : HOSTILE_CASES) {
    HostileRecords h(host);
    c.spoil(h);
    // Taken after spoiling, so changes made by the case itself do not count. Where the case
    // withholds out_data the effect never sees the record, and the comparison holds by itself.
    const PF_OutData before = h.out;
    // The null before extra is the output world, which smart rendering obtains through a callback
    // instead.
    const PF_Err err = entry(c.cmd, h.in_data, h.out_data, h.params, nullptr, h.extra);
    r.Format("hostile: %s: %d", c.what, int(err));
    r.Check(std::string(c.what) + " returns " + std::to_string(c.expected), err == c.expected);
    r.Check(std::string(c.what) + " leaves out_data alone",
            std::memcmp(&before, &h.out, sizeof before) == 0);
  }
  // Should the effect have called back in spite of the missing effect_ref, the calls the host
  // recorded are listed here.
  PrintCalls(r, host);
}

// Through our host: a pre-render handle without a block, and a first sample
// handed over without a pixel address.
void RunHostileThroughHost(Report& r, vhost::Host& host) {
  // The frames before this left their own values in the host. The shutter angle is not set and
  // keeps what the last frame gave it.
  host.SetParamValue(PARAM_SAMPLES, 3);
  host.SetParamValue(PARAM_OVERRIDE_SHUTTER, 0);
  host.SetParamValue(PARAM_NATIVE_BLUR, NATIVE_BLUR_OFF);
  PatternLayer layer;
  vhost::FrameSpec spec;
  spec.request_rect = PF_LRect{0, 0, 40, 24};
  spec.override_pre_render_data = true;
  // The handle itself is a valid address, but the block pointer it leads to is null, so a test of
  // the handle alone would pass.
  void* no_block = nullptr;
  spec.pre_render_data = &no_block;
  const PF_Err no_block_err = host.RenderFrame(spec, layer, nullptr);
  r.Format("hostile: pre-render handle without a block: %d", int(no_block_err));
  r.Check("a handle without a block returns 516", no_block_err == PF_Err_BAD_CALLBACK_PARAM);
  // Dropped without printing, so that the list at the end shows the second render alone.
  host.ClearCalls();

  // Still the pattern layer, except that checkout 1000, the first sample, is lent as a world of
  // the right size whose data pointer is null. The world is a member because the host uses the
  // returned pointer after Borrow has ended.
  struct NoAddress : PatternLayer {
    vhost::World kept;
    vhost::World* Borrow(const vhost::SampleRequest& request) override {
      if (request.checkout_id != 1000) return nullptr;
      kept = vhost::World(WIDTH, HEIGHT, request.depth);
      kept.get()->data = nullptr;
      return &kept;
    }
  } no_address;
  vhost::World output;
  // A fresh spec, since the first one still carries the handle without a block.
  vhost::FrameSpec first;
  first.request_rect = spec.request_rect;
  const PF_Err first_err = host.RenderFrame(first, no_address, &output);
  r.Format("hostile: first sample without a pixel address: %d, output %s", int(first_err),
           Fingerprint(output.PackedBytes()).c_str());
  r.Check("a first sample without pixels is skipped", first_err == PF_Err_NONE);
  PrintCalls(r, host);
  PrintBalance(r, host);
}

// Returns false only when the bytes cannot be parsed. Any other mismatch is recorded and the run
// goes on, because the parsed entry name can still be looked up.
bool CheckDescriptor(Report& r, const std::vector<uint8_t>& bytes, vhost::Descriptor* d) {
  r.Format("descriptor: resource \"%s\" %d language %d, %d bytes, fingerprint %s",
           fmt::RESOURCE_TYPE, int(fmt::RESOURCE_ID), int(fmt::RESOURCE_LANGUAGE),
           int(bytes.size()), Fingerprint(bytes).c_str());
  std::string error;
  if (!vhost::ParseDescriptor(bytes.data(), bytes.size(), d, &error)) {
    r.Line("descriptor unreadable: " + error);
    r.Check("descriptor parses", false);
    return false;
  }
  // Line adds a line feed of its own, so those at the end are removed first to avoid blank lines
  // in the report.
  std::string described = vhost::DescribeDescriptor(*d);
  while (!described.empty() && described.back() == '\n') described.pop_back();
  r.Line(described);
  // Compares with the layout compiled into this program, which catches differences in bytes that
  // the parser accepts or passes over.
  r.Check(
      "descriptor bytes are the compiled layout",
      bytes == std::vector<uint8_t>(fmt::DESCRIPTOR_BYTES.begin(), fmt::DESCRIPTOR_BYTES.end()));
  r.Check("descriptor is an effect", d->kind == fmt::KIND_EFFECT);
  r.Check("descriptor names the effect", d->name == veffect::EFFECT_NAME &&
                                             d->match_name == veffect::MATCH_NAME &&
                                             d->category == veffect::CATEGORY);
  r.Check("descriptor names the entry function", d->entry_point_win64 == veffect::ENTRY_NAME);
  r.Check("descriptor version and flags", d->version == veffect::MY_VERSION &&
                                              d->out_flags == uint32_t(veffect::OUT_FLAGS) &&
                                              d->out_flags2 == uint32_t(veffect::OUT_FLAGS2));
  // The parser may stop before the end of the resource; this makes sure that nothing follows what
  // it read.
  r.Check("descriptor has no trailing bytes", d->used_size == bytes.size());
  return true;
}

// Returns 2 when the library cannot be loaded, 1 when the descriptor or the entry function is
// missing or a check failed, and otherwise 0.
int Run(const std::string& aex_path, const std::string& module_path, Report& r) {
  std::string error;
  // Declared before the host so that it is destroyed after it: the entry function lies in this
  // library and must stay loaded while the host can call it.
  auto module = vhost::Module::Open(module_path, &error);
  if (!module) {
    r.Line("load failed: " + error);
    return 2;
  }
  r.Line("loaded the effect");

  std::vector<uint8_t> bytes;
  vhost::Descriptor descriptor;
  if (!ReadDescriptor(aex_path, *module, &bytes, &error)) {
    r.Line("no descriptor: " + error);
    r.Check("descriptor found", false);
    return 1;
  }
  if (!CheckDescriptor(r, bytes, &descriptor)) return 1;

  // The host calls the function the descriptor names.
  auto entry =
      reinterpret_cast<PF_EntryFunc>(LookUp(module->native_handle(), descriptor.entry_point_win64));
  r.Check("entry \"" + descriptor.entry_point_win64 + "\" found by name", entry != nullptr);
  if (!entry) return 1;

  // The strict host, with a fixed seed: its choices are the same draws on
  // every system, so the two reports still agree byte for byte.
  vhost::Host host(entry, vhost::HostOptions::Strict(1));
  RunCommands(r, host, descriptor);
  RunHostile(r, host, entry);
  RunHostileThroughHost(r, host);
  // Counted after the hostile runs, so a contract broken there fails the run as well.
  r.Format("violations: %d", int(host.counters().violations));
  for (const vhost::Violation& v : host.Violations())
    r.Line("  " + v.what + " (in " + v.during + ")");
  r.Check("no contract of the host broken", host.counters().violations == 0);
  return r.failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The report must be the same bytes everywhere: no CR before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <Mirevo.aex>\n", argv[0]);
    return 2;
  }
  const std::string aex_path = argv[1];
  // The same file serves twice here: as the library to load and as the source of the descriptor.
  const std::string module_path = argv[1];
#else
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <Mirevo.aex> <module>\n", argv[0]);
    return 2;
  }
  const std::string aex_path = argv[1];
  const std::string module_path = argv[2];
#endif
  Report report;
  const int status = Run(aex_path, module_path, report);
  // Written even when Run gave up early, since the reason is in the text. The length is passed
  // explicitly, so nothing depends on a closing zero.
  std::fwrite(report.text().data(), 1, report.text().size(), stdout);
  std::fflush(stdout);
  // A status from Run wins, so 2 for a failed load is not turned into 1.
  return status != 0 ? status : (report.failed() ? 1 : 0);
}

// Our own declarations of the compositing host's effect interface: the records,
// callbacks, suites, selectors, flags and codes that the effect and our host use.
// Every 32-bit field is a fixed-width type so that the layout is the same on
// Linux and on 64-bit Windows (where `long` is 32 bits wide).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// C linkage keeps the function's name undecorated, so it can be found by the plain string in
// PF_ENTRY_POINT_NAME.
#define PF_EXPORT extern "C" __declspec(dllexport)
#else
// Exports the symbol even when the library is built with hidden visibility as its default.
#define PF_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using PF_Err = int32_t;
using PF_Cmd = int32_t;    // compared as unsigned by the entry point
using PF_Fixed = int32_t;  // signed 16.16
using PF_Boolean = uint8_t;
using PF_PixelFormat = uint32_t;
using PF_ParamType = int32_t;
using PF_ParamFlags = int32_t;
using PF_ParamUIFlags = int32_t;
using PF_OutFlags = int32_t;
using PF_OutFlags2 = int32_t;
using SPErr = int32_t;

// One dereference gives the block's address.
using PF_Handle = void**;

// Opaque per-command reference handed back with every callback.
struct PF_ProgressInfo;
using PF_ProgPtr = PF_ProgressInfo*;

// ---- Error codes -----------------------------------------------------------
enum : PF_Err {
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Interrupt_CANCEL = 9,
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_BAD_CALLBACK_PARAM = 516,
};
constexpr SPErr kSPNoError = 0;
constexpr SPErr kSPSuiteNotFoundError = 0x53244e46;  // "S!NF"

// ---- Command selectors -----------------------------------------------------
enum : PF_Cmd {
  // The numbers have gaps (2, 5 to 10, 12, 15 to 22), so a range check alone doesn't prove that a
  // command is known.
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_RENDER = 11,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_SMART_PRE_RENDER = 23,
  PF_Cmd_SMART_RENDER = 24,
};

// ---- Flags -----------------------------------------------------------------
enum : PF_OutFlags {
  PF_OutFlag_WIDE_TIME_INPUT = 1 << 1,
  PF_OutFlag_I_USE_SHUTTER_ANGLE = 1 << 19,
  PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
  PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26,
};
// These bits belong in out_flags2 of PF_OutData. Both flag types are plain int32_t, so the
// compiler doesn't object when one is stored in the other's field.
enum : PF_OutFlags2 {
  PF_OutFlag2_SUPPORTS_SMART_RENDER = 1 << 10,
  PF_OutFlag2_FLOAT_COLOR_AWARE = 1 << 12,
  PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT = 1 << 17,
  PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1 << 27,
};

// Says which arm of PF_ParamDefUnion is meaningful. The values skip 8 and 9, so a table indexed by
// them needs holes.
enum : PF_ParamType {
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_FIX_SLIDER = 2,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_COLOR = 5,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_FLOAT_SLIDER = 10,
  PF_Param_ARBITRARY_DATA = 11,
  PF_Param_PATH = 12,
};

// Goes in `flags`, while PF_ParamUIFlags goes in `ui_flags`: 0x20 is COLLAPSE_TWIRLY in the one
// and DISABLED in the other.
enum : PF_ParamFlags {
  PF_ParamFlag_CANNOT_TIME_VARY = 0x02,
  PF_ParamFlag_COLLAPSE_TWIRLY = 0x20,
  PF_ParamFlag_SUPERVISE = 0x40,
};
enum : PF_ParamUIFlags {
  PF_PUI_DISABLED = 0x20,
};

// The flags don't tell every depth apart: World sets 3 for 16 bits but 2 for both 8-bit and float,
// so a float world has to be recognized by its pixel format.
enum : int32_t {
  PF_WorldFlag_DEEP = 1 << 0,  // 16 bits per channel
  PF_WorldFlag_WRITEABLE = 1 << 1,
};

enum : int32_t {
  PF_Field_FRAME = 0,
};

// Pixel formats: the four bytes in memory, lowest first, spell the name.
constexpr PF_PixelFormat PF_PixelFormat_ARGB32 = 0x62677261;   // "argb"
constexpr PF_PixelFormat PF_PixelFormat_ARGB64 = 0x36316561;   // "ae16"
constexpr PF_PixelFormat PF_PixelFormat_ARGB128 = 0x32336561;  // "ae32"
// What PixelFormatOf answers for a depth that is none of the three.
constexpr PF_PixelFormat PF_PixelFormat_INVALID = 0x66646162;  // "badf"

// These lengths leave out the terminator, and the arrays below add 1 for it: a name of 31
// characters fills char[32] exactly. Longer text must be cut before it is copied.
constexpr int PF_MAX_EFFECT_NAME_LEN = 31;
constexpr int PF_MAX_EFFECT_PARAM_NAME_LEN = 31;
constexpr int PF_MAX_PARAM_VALUE_LEN = 31;
constexpr int PF_MAX_PARAM_DESCRIPTION_LEN = 31;
constexpr int PF_MAX_EFFECT_MSG_LEN = 255;

// ---- Pixels and worlds -----------------------------------------------------
struct PF_Pixel {
  uint8_t alpha, red, green, blue;
};
// Channels are unsigned 16-bit but full scale is PF_MAX_CHAN16, so the type can hold values above
// white.
struct PF_Pixel16 {
  uint16_t alpha, red, green, blue;
};
// Zero bytes read as 0.0 in each channel, which lets World clear float rows with the same memset
// as the integer ones.
struct PF_PixelFloat {
  float alpha, red, green, blue;
};
// World computes row lengths from these sizes, and rows are read by casting their bytes to these
// types, so any padding in a pixel would shift the ones after it.
static_assert(sizeof(PF_Pixel) == 4 && sizeof(PF_Pixel16) == 8 && sizeof(PF_PixelFloat) == 16,
              "pixel layouts are fixed by the host");

constexpr int32_t PF_MAX_CHAN8 = 255;
// White is 32768, not 65535. Scaling from 8 bits multiplies by 32768 / 255, so 51 becomes 6553.6,
// or 6554 rounded; the product before the division needs more than 16 bits.
constexpr int32_t PF_MAX_CHAN16 = 32768;

// Right and bottom lie one past the last pixel: World describes 1920 x 1080 as {0, 0, 1920, 1080},
// so width is right - left and the last column is 1919.
struct PF_LRect {
  int32_t left, top, right, bottom;
};
using PF_Rect = PF_LRect;

// Describes pixels without holding them: copying the record copies the data pointer, and both
// copies then name the same pixels.
struct PF_EffectWorld {
  int32_t world_flags;
  void* data;
  // The step from one row to the next, in bytes. It may exceed width times pixel size, so walk
  // rows by this and not by width.
  int32_t rowbytes;
  int32_t width;
  int32_t height;
  PF_LRect extent_hint;
  int32_t origin_x;
  int32_t origin_y;
};
using PF_LayerDef = PF_EffectWorld;

// ---- Parameter definitions -------------------------------------------------
struct PF_SliderDef {
  int32_t value;
  char value_str[PF_MAX_PARAM_VALUE_LEN + 1];
  char value_desc[PF_MAX_PARAM_DESCRIPTION_LEN + 1];
  int32_t valid_min, valid_max;
  int32_t slider_min, slider_max;
  // `default` is a keyword and can't name a field.
  int32_t dephault;
};

// The fields of type PF_Fixed are 16.16, so 1.5 is stored as 98304 (1.5 * 65536). precision and
// display_flags are ordinary integers.
struct PF_FixedSliderDef {
  PF_Fixed value;
  char value_str[PF_MAX_PARAM_VALUE_LEN + 1];
  char value_desc[PF_MAX_PARAM_DESCRIPTION_LEN + 1];
  PF_Fixed valid_min, valid_max;
  PF_Fixed slider_min, slider_max;
  PF_Fixed dephault;
  int16_t precision;
  int16_t display_flags;
};

struct PF_CheckBoxDef {
  int32_t value;
  PF_Boolean dephault;
  // With the reserved fields the members before the union fill 8 bytes (4 + 1 + 1 + 2), so a
  // 64-bit pointer follows with no hidden gap.
  char reserved;
  int16_t reserved1;
  union {
    const char* nameptr;
  } u;
};

struct PF_PopupDef {
  int32_t value;
  int16_t num_choices;
  int16_t dephault;
  union {
    const char* namesptr;
  } u;
};

// The arms share the same bytes, so filling one overwrites the others. On 64-bit targets the fixed
// slider is the largest at 92 bytes, rounded up to 96 for the pointers' alignment.
union PF_ParamDefUnion {
  PF_LayerDef ld;
  PF_SliderDef sd;
  PF_FixedSliderDef fd;
  PF_CheckBoxDef bd;
  PF_PopupDef pd;
};

struct PF_ParamDef {
  // id and change_flags are the same four bytes: setting one replaces the other.
  union {
    int32_t id;
    int32_t change_flags;
  } uu;
  PF_ParamUIFlags ui_flags;
  int16_t ui_width;
  int16_t ui_height;
  PF_ParamType param_type;
  char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
  PF_ParamFlags flags;
  int32_t unused;
  PF_ParamDefUnion u;
};
using PF_ParamDefPtr = PF_ParamDef*;
using PF_ParamList = PF_ParamDef**;

// ---- Callbacks of the input data -------------------------------------------
using PF_IteratePixel8Func = PF_Err (*)(void* refcon, int32_t x, int32_t y, PF_Pixel* in,
                                        PF_Pixel* out);
using PF_IteratePixel16Func = PF_Err (*)(void* refcon, int32_t x, int32_t y, PF_Pixel16* in,
                                         PF_Pixel16* out);
using PF_IteratePixelFloatFunc = PF_Err (*)(void* refcon, int32_t x, int32_t y, PF_PixelFloat* in,
                                            PF_PixelFloat* out);

// Declared ahead because the utility callbacks take a PF_InData, which itself points to them.
struct PF_InData;

struct PF_ANSICallbacks {
  int (*sprintf)(char* buffer, const char* format, ...);
  // Has no bound: the destination must have room for the text and its terminator.
  char* (*strcpy)(char* dest, const char* src);
};

struct PF_UtilCallbacks {
  // Our host runs iterate on the shared thread pool, so pix_fn can be called on several threads at
  // once and whatever refcon points to must allow that.
  PF_Err (*iterate)(PF_InData* in_data, int32_t progress_base, int32_t progress_final,
                    PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                    PF_IteratePixel8Func pix_fn, PF_EffectWorld* dst);
  PF_Err (*iterate16)(PF_InData* in_data, int32_t progress_base, int32_t progress_final,
                      PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                      PF_IteratePixel16Func pix_fn, PF_EffectWorld* dst);
  // A handle points to the block's address, not to the block. What is made here goes back through
  // host_dispose_handle, not through free or delete.
  PF_Handle (*host_new_handle)(uint64_t size);
  void* (*host_lock_handle)(PF_Handle handle);
  void (*host_unlock_handle)(PF_Handle handle);
  void (*host_dispose_handle)(PF_Handle handle);
  uint64_t (*host_get_handle_size)(PF_Handle handle);
  PF_ANSICallbacks ansi;
};

struct PF_InteractCallbacks {
  // Fills the caller's own `param`; pass the same record to checkin_param when done with it.
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, int32_t index, int32_t what_time,
                           int32_t time_step, uint32_t time_scale, PF_ParamDef* param);
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
  PF_Err (*add_param)(PF_ProgPtr effect_ref, int32_t index, PF_ParamDefPtr def);
};

struct SPBasicSuite {
  // The suite comes back as an untyped pointer. The caller casts it to the struct that belongs to
  // exactly this name and version, and a wrong cast still compiles. Release with the same pair.
  SPErr (*AcquireSuite)(const char* name, int32_t version, const void** suite);
  SPErr (*ReleaseSuite)(const char* name, int32_t version);
};

struct PF_InData {
  // Held by value, whereas utils is a pointer: in_data->inter.add_param but
  // in_data->utils->iterate.
  PF_InteractCallbacks inter;
  PF_UtilCallbacks* utils;
  PF_ProgPtr effect_ref;
  int32_t num_params;
  int32_t current_time;
  int32_t time_step;
  int32_t total_time;
  int32_t local_time_step;
  // Unsigned, while current_time is signed. Dividing them directly turns a time of -1001 into
  // 4294966295, so convert to a wider signed or floating type first.
  uint32_t time_scale;
  int32_t field;
  PF_Fixed shutter_angle;
  PF_Fixed shutter_phase;
  int32_t width;
  int32_t height;
  SPBasicSuite* pica_basicP;
};

struct PF_OutData {
  uint32_t my_version;
  char name[PF_MAX_EFFECT_NAME_LEN + 1];
  int32_t num_params;
  int32_t width;
  int32_t height;
  PF_OutFlags out_flags;
  PF_OutFlags2 out_flags2;
  char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
};

// The extra record of PF_Cmd_USER_CHANGED_PARAM: which control changed.
struct PF_UserChangedParamExtra {
  int32_t param_index;
};

// ---- Smart render ----------------------------------------------------------
struct PF_RenderRequest {
  PF_LRect rect;
  int32_t field;
  int32_t channel_mask;
  PF_Boolean preserve_rgb_of_zero_alpha;
  // Fills up the word after the one-byte field, which puts reserved at byte 28 without compiler
  // padding.
  char unused[3];
  int32_t reserved[4];
};

struct PF_CheckoutResult {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_Boolean solid;
  // Brings the one-byte `solid` up to four bytes, so ref_width starts at byte 36.
  PF_Boolean reservedB[3];
  int32_t ref_width;
  int32_t ref_height;
  int32_t reserved[6];
};

using PF_DeletePreRenderDataFunc = void (*)(void* pre_render_data);

struct PF_PreRenderInput {
  PF_RenderRequest output_request;
  int16_t bitdepth;
};

struct PF_PreRenderOutput {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_Boolean solid;
  PF_Boolean reserved;
  int16_t flags;
  // Comes back as pre_render_data of PF_SmartRenderInput. It is untyped on the way, so both
  // commands must agree on what it points to.
  void* pre_render_data;
  // Takes the pointer set above. The effect supplies the function so that the data is freed by the
  // library that allocated it.
  PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
  // checkout_idL is the caller's number for this checkout; checkout_layer_pixels asks for the
  // pixels by it, so two checkouts need different numbers.
  PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, int32_t index, int32_t checkout_idL,
                           const PF_RenderRequest* req, int32_t what_time, int32_t time_step,
                           uint32_t time_scale, PF_CheckoutResult* checkout_result);
};

// Reaches the entry point as its untyped `extra`. The command decides the cast: this record for
// PF_Cmd_SMART_PRE_RENDER, PF_SmartRenderExtra for PF_Cmd_SMART_RENDER.
struct PF_PreRenderExtra {
  PF_PreRenderInput* input;
  PF_PreRenderOutput* output;
  PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
  PF_RenderRequest output_request;
  int16_t bitdepth;
  void* pre_render_data;
};

struct PF_SmartRenderCallbacks {
  // Hands out a pointer to a world record, not a copy of the pixels; checkin_layer_pixels with the
  // same number ends its use.
  PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, int32_t checkout_idL,
                                  PF_EffectWorld** pixels);
  PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, int32_t checkout_idL);
  PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
  PF_SmartRenderInput* input;
  PF_SmartRenderCallbacks* cb;
};

// ---- Suites ----------------------------------------------------------------
constexpr const char* kPFParamUtilsSuite = "PF Param Utils Suite";
constexpr int32_t kPFParamUtilsSuiteVersion2 = 2;
struct PF_ParamUtilsSuite2 {
  PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, int32_t param_index, const PF_ParamDef* defP);
};

constexpr const char* kPFHandleSuite = "PF Handle Suite";
constexpr int32_t kPFHandleSuiteVersion2 = 2;
// Repeats the five handle functions of PF_UtilCallbacks with the same signatures, in a table that
// is acquired by name.
struct PF_HandleSuite2 {
  PF_Handle (*host_new_handle)(uint64_t size);
  void* (*host_lock_handle)(PF_Handle handle);
  void (*host_unlock_handle)(PF_Handle handle);
  void (*host_dispose_handle)(PF_Handle handle);
  uint64_t (*host_get_handle_size)(PF_Handle handle);
};

constexpr const char* kPFWorldSuite = "PF World Suite";
constexpr int32_t kPFWorldSuiteVersion2 = 2;
struct PF_WorldSuite2 {
  // Fills a record the caller provides. Pair it with PF_DisposeWorld on that record, since
  // dropping the record alone doesn't free the pixels.
  PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, int32_t width, int32_t height, PF_Boolean clear_pix,
                        PF_PixelFormat pixel_format, PF_EffectWorld* world);
  PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* pixel_format);
};

constexpr const char* kPFIterateFloatSuite = "PF iterateFloat Suite";
constexpr int32_t kPFIterateFloatSuiteVersion1 = 1;
// Differs from iterate and iterate16 only in the pixel type of pix_fn, which lets PF_IterateFunc
// describe all three.
struct PF_iterateFloatSuite1 {
  PF_Err (*iterate)(PF_InData* in_data, int32_t progress_base, int32_t progress_final,
                    PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                    PF_IteratePixelFloatFunc pix_fn, PF_EffectWorld* dst);
};

// ---- The entry point -------------------------------------------------------
using PF_EntryFunc = PF_Err (*)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                PF_ParamDef* params[], PF_LayerDef* output, void* extra);
// The exported function must bear exactly this name, since a lookup by string gets no help from
// the compiler.
constexpr const char* PF_ENTRY_POINT_NAME = "MainEntry";

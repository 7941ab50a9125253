// Who the effect is: the one place that names it, versions it and lists its
// capability flags. Global set-up and the descriptor resource both read these,
// so the two can never disagree.
#pragma once

#include <cstdint>

#include "hostapi/pf_api.h"

namespace veffect {

constexpr const char* EFFECT_NAME = "Velltrace";
constexpr const char* MATCH_NAME = "Velltrace";
constexpr const char* CATEGORY = "$$$/AE/Effect/Category/Time=Time";
constexpr const char* ENTRY_NAME = PF_ENTRY_POINT_NAME;
constexpr const char* PRODUCT_FAMILY = "Orvane 1.8.4";
constexpr const char* PLATFORM_LABEL = "Wintel x64";
constexpr const char* MAKER_NOTICE = "Velltrace is made by the Velltrace developers.";
constexpr const char* DESCRIPTION =
    "Produces motion blur by blending intermediate frames of the layer.";

constexpr uint32_t MAJOR_VERSION = 1;
constexpr uint32_t MINOR_VERSION = 9;
constexpr uint32_t BUGFIX_VERSION = 0;
constexpr uint32_t STAGE_RELEASE = 3;
constexpr uint32_t BUILD_VERSION = 0;

// The host's version packing: build in bits 0-8, stage 9-10, fix level 11-14,
// minor 15-18, major from bit 19 up.
constexpr uint32_t PackVersion(uint32_t major, uint32_t minor, uint32_t bugfix, uint32_t stage,
                               uint32_t build) {
  return (major << 19) | ((minor & 0xF) << 15) | ((bugfix & 0xF) << 11) | ((stage & 0x3) << 9) |
         (build & 0x1FF);
}

constexpr uint32_t MY_VERSION =
    PackVersion(MAJOR_VERSION, MINOR_VERSION, BUGFIX_VERSION, STAGE_RELEASE, BUILD_VERSION);

constexpr PF_OutFlags OUT_FLAGS = PF_OutFlag_WIDE_TIME_INPUT | PF_OutFlag_I_USE_SHUTTER_ANGLE |
                                  PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI;
constexpr PF_OutFlags2 OUT_FLAGS2 =
    PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
    PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT | PF_OutFlag2_SUPPORTS_THREADED_RENDERING;

static_assert(MY_VERSION == 0x000C8600, "version word");
static_assert(OUT_FLAGS == 0x06080002, "first flag word");
static_assert(OUT_FLAGS2 == 0x08021400, "second flag word");

// Descriptor versions: the descriptor format 2.0 and the effect interface 13.0.
constexpr uint16_t DESCRIPTOR_VERSION_MAJOR = 2;
constexpr uint16_t DESCRIPTOR_VERSION_MINOR = 0;
constexpr uint16_t INTERFACE_VERSION_MAJOR = 13;
constexpr uint16_t INTERFACE_VERSION_MINOR = 0;

}  // namespace veffect

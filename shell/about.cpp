#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>

#include "shell/entry.h"
#include "shell/identity.h"

namespace veffect {
namespace {

constexpr const char* ABOUT_FORMAT = "%s\r%s, v%d.%d  (%s)\r%s%s";
constexpr const char* ABOUT_BLOCK_SEPARATOR = "\r\r";

constexpr size_t Length(const char* text) {
  return std::char_traits<char>::length(text);
}

// The description block, the maker's notice, an empty line and the
// description, joined at compile time so that each piece keeps one home.
constexpr size_t ABOUT_BLOCK_SIZE =
    Length(MAKER_NOTICE) + Length(ABOUT_BLOCK_SEPARATOR) + Length(DESCRIPTION) + 1;
constexpr std::array<char, ABOUT_BLOCK_SIZE> JoinAboutBlock() {
  std::array<char, ABOUT_BLOCK_SIZE> block{};
  size_t at = 0;
  for (const char* part : {MAKER_NOTICE, ABOUT_BLOCK_SEPARATOR, DESCRIPTION}) {
    for (const char* c = part; *c; ++c) block[at++] = *c;
  }
  return block;
}
constexpr std::array<char, ABOUT_BLOCK_SIZE> ABOUT_BLOCK = JoinAboutBlock();

// Room for the fixed text and a whole return_msg behind it. The 32 are the
// format's own 10 characters and its two %d, at most 11 characters each
// ("-2147483648"); ABOUT_BLOCK_SIZE counts the terminator.
constexpr size_t ABOUT_BUFFER_SIZE = 1024;
static_assert(Length(PRODUCT_FAMILY) + Length(EFFECT_NAME) + Length(PLATFORM_LABEL) +
                      ABOUT_BLOCK_SIZE + 32 + PF_MAX_EFFECT_MSG_LEN <
                  ABOUT_BUFFER_SIZE,
              "the About buffer holds the longest text its arguments can produce");

}  // namespace

PF_Err About(PF_InData* in_data, PF_OutData* out_data) {
  // Zeroed, so that a host whose sprintf writes nothing leaves an empty text.
  char buffer[ABOUT_BUFFER_SIZE] = {};
  // At most 255 characters of the host's text, terminated here: the host may
  // hand over all 256 bytes without a terminator, and nothing past the 255th
  // character can reach the answer anyway.
  char message[PF_MAX_EFFECT_MSG_LEN + 1];
  const void* end = std::memchr(out_data->return_msg, '\0', PF_MAX_EFFECT_MSG_LEN);
  const size_t length =
      end ? static_cast<size_t>(static_cast<const char*>(end) - out_data->return_msg)
          : PF_MAX_EFFECT_MSG_LEN;
  std::memcpy(message, out_data->return_msg, length);
  message[length] = '\0';
  in_data->utils->ansi.sprintf(buffer, ABOUT_FORMAT, PRODUCT_FAMILY, EFFECT_NAME,
                               static_cast<int>(MAJOR_VERSION), static_cast<int>(MINOR_VERSION),
                               PLATFORM_LABEL, ABOUT_BLOCK.data(), message);
  buffer[PF_MAX_EFFECT_MSG_LEN] = '\0';
  in_data->utils->ansi.sprintf(out_data->return_msg, "%s", buffer);
  return PF_Err_NONE;
}

PF_Err GlobalSetup(PF_OutData* out_data) {
  out_data->my_version = MY_VERSION;
  out_data->out_flags |= OUT_FLAGS;
  out_data->out_flags2 |= OUT_FLAGS2;
  return PF_Err_NONE;
}

}  // namespace veffect

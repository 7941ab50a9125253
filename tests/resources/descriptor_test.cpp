// The descriptor bytes against the layout the host reads, written out here by
// hand record by record so that a slip in the writer cannot hide in both.

#include "resources/descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Both constructors are implicit so that one braced list can mix raw bytes and text. {9} is a
// single byte, while "TKFe" gives its four characters without the terminator; a zero that belongs
// to the value must be written out.
struct Piece {
  Piece(std::initializer_list<uint8_t> b) : bytes(b) {}
  Piece(const char* text) : bytes(text, text + std::char_traits<char>::length(text)) {}
  Bytes bytes;
};

// Adds nothing between the pieces: counts, lengths and fill bytes have to appear in the list
// itself, which keeps the expected layout independent of the writer's own padding.
Bytes Join(std::initializer_list<Piece> pieces) {
  Bytes out;
  for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

struct ExpectedRecord {
  // Counted from the start of the descriptor, so the 10 header bytes are included.
  size_t offset;
  Bytes bytes;  // vendor, key, id, length, value with its fill
};

const uint8_t V[] = {0x4D, 0x49, 0x42, 0x38};  // "8BIM" reversed
const Piece VENDOR_BYTES = {V[0], V[1], V[2], V[3]};
const Piece NO_ID = {0, 0, 0, 0};

// A record is 16 bytes of vendor, key, id and length, followed by its value. The first starts at
// 10 and takes 16 + 4 = 20, so the second starts at 30; that one takes 16 + 12 = 28, which puts
// the third at 58. Inserting a record or changing a length shifts all later offsets.
std::vector<ExpectedRecord> ExpectedRecords() {
  // Keys are stored back to front ("eman" for name) and numbers with the low byte first: {0x00,
  // 0x86, 0x0C, 0x00} is 0x000C8600, the version that entry_test.cpp expects from global set-up.
  // Most texts carry a count byte, as in 1 + 9 + 2 fill = 12; "MainEntry" has none and is closed
  // by zeros, 9 + 3 = 12.
  return {
      {10, Join({VENDOR_BYTES, "dnik", NO_ID, {4, 0, 0, 0}, "TKFe"})},
      {30, Join({VENDOR_BYTES, "eman", NO_ID, {12, 0, 0, 0}, {9}, "Velltrace", {0, 0}})},
      {58, Join({VENDOR_BYTES,
                 "gtac",
                 NO_ID,
                 {36, 0, 0, 0},
                 {32},
                 "$$$/AE/Effect/Category/Time=Time",
                 {0, 0, 0}})},
      {110, Join({VENDOR_BYTES, "4668", NO_ID, {12, 0, 0, 0}, "MainEntry", {0, 0, 0}})},
      {138, Join({VENDOR_BYTES, "RVPe", NO_ID, {4, 0, 0, 0}, {2, 0, 0, 0}})},
      {158, Join({VENDOR_BYTES, "RVSe", NO_ID, {4, 0, 0, 0}, {13, 0, 0, 0}})},
      {178, Join({VENDOR_BYTES, "REVe", NO_ID, {4, 0, 0, 0}, {0x00, 0x86, 0x0C, 0x00}})},
      // Length 2, yet the record still takes 20 bytes.
      {198, Join({VENDOR_BYTES, "FNIe", NO_ID, {2, 0, 0, 0}, {0, 0, 0, 0}})},
      {218, Join({VENDOR_BYTES, "OLGe", NO_ID, {4, 0, 0, 0}, {0x02, 0x00, 0x08, 0x06}})},
      {238, Join({VENDOR_BYTES, "2LGe", NO_ID, {4, 0, 0, 0}, {0x00, 0x14, 0x02, 0x08}})},
      {258, Join({VENDOR_BYTES, "ANMe", NO_ID, {12, 0, 0, 0}, {9}, "Velltrace", {0, 0}})},
      {286, Join({VENDOR_BYTES, "LFea", NO_ID, {4, 0, 0, 0}, {0, 0, 0, 0}})},
  };
}

Bytes ExpectedDescriptor() {
  // The 12 matches the number of records in the table, so the two must change together.
  Bytes out = {1, 0, 0, 0, 0, 0, 12, 0, 0, 0};
  for (const ExpectedRecord& r : ExpectedRecords()) {
    // Compares each hand-written offset with the running total, so a wrong table is reported as
    // such and not blamed on the writer.
    EXPECT_EQ(out.size(), r.offset) << "the expected table itself is inconsistent";
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  }
  // 10 header bytes, eight records of 20, three of 28 and one of 52 make 306.
  EXPECT_EQ(out.size(), 306u);
  return out;
}

void ExpectSameBytes(const Bytes& actual, const Bytes& expected) {
  // The sizes must agree before the loop indexes both vectors. A fatal failure leaves only this
  // helper, so only the first difference is reported.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // The casts make a failure print numbers; a uint8_t would be shown as a character.
    ASSERT_EQ(int(actual[i]), int(expected[i])) << "first difference at offset " << i;
  }
}

TEST(Descriptor, CompiledBytesMatchTheHostLayout) {
  const Bytes actual(veffect::descriptor::DESCRIPTOR_BYTES.begin(),
                     veffect::descriptor::DESCRIPTOR_BYTES.end());
  ExpectSameBytes(actual, ExpectedDescriptor());
}

TEST(Descriptor, RecordsStartAtTheirOffsets) {
  const auto& bytes = veffect::descriptor::DESCRIPTOR_BYTES;
  for (const ExpectedRecord& r : ExpectedRecords()) {
    // Must come before the copy, since forming iterators past the end of the array is undefined.
    ASSERT_LE(r.offset + r.bytes.size(), bytes.size());
    const Bytes record(bytes.begin() + r.offset, bytes.begin() + r.offset + r.bytes.size());
    EXPECT_EQ(record, r.bytes) << "record at offset " << r.offset;
  }
}

TEST(Descriptor, FileWrittenByTheBuildMatchesTheHostLayout) {
  std::ifstream in(VELLTRACE_DESCRIPTOR_BIN, std::ios::binary);
  // Reports a missing file by its path; otherwise it would look like a descriptor of size 0.
  ASSERT_TRUE(in) << VELLTRACE_DESCRIPTOR_BIN;
  const Bytes actual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ExpectSameBytes(actual, ExpectedDescriptor());
}

// The resource size follows the name: 282 + 2L with L the name's padded length.
TEST(Descriptor, SizeFollowsTheNameLength) {
  using namespace veffect::descriptor;
  // The name's text stands in two records, hence the factor 2. With nine letters L is 12, and 282
  // + 24 gives the 306 of ExpectedDescriptor.
  EXPECT_EQ(DESCRIPTOR_SIZE, 282 + 2 * StringValueLength(TextLength(veffect::EFFECT_NAME)));
  // One count byte plus the text, rounded up to a multiple of four: 0 gives 1 and so 4, 3 gives
  // exactly 4, 4 gives 5 and so 8, 32 gives 33 and so 36.
  EXPECT_EQ(StringValueLength(0), 4u);
  EXPECT_EQ(StringValueLength(3), 4u);
  EXPECT_EQ(StringValueLength(4), 8u);
  EXPECT_EQ(StringValueLength(9), 12u);
  EXPECT_EQ(StringValueLength(32), 36u);
}

}  // namespace

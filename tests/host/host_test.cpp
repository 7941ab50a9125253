// Our host as a whole: its options, and the worlds and modules it is made of.
// Each concern of the callbacks has a test file of its own beside this one.
#include "host/host.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/module.h"
#include "tests/host/scripted_effect.h"

namespace {

using vhost::Depth;
using vhost::HostOptions;
using vhost::World;

TEST(HostOptionsTest, StrictTurnsEveryModeOnWithItsSeed) {
  const HostOptions strict = HostOptions::Strict(42);
  const HostOptions plain;
  EXPECT_EQ(strict.seed, 42u);
  for (auto mode : {&HostOptions::relocate_handles, &HostOptions::poison_suites,
                    &HostOptions::crop_samples, &HostOptions::vary_row_padding,
                    &HostOptions::shuffle_iterate, &HostOptions::null_render_params,
                    &HostOptions::checksum_samples, &HostOptions::guard_params}) {
    EXPECT_TRUE(strict.*mode);
    EXPECT_FALSE(plain.*mode);
  }
}

// One host may change its options between commands, with blocks alive from
// before: they move once relocation is on and are freed right either way.
TEST(HostOptionsTest, ChangeBetweenCommandsWithBlocksAlive) {
  vhost::Host host(&host_testing::ScriptedEntry);
  PF_Handle plain = nullptr;
  PF_Handle guarded = nullptr;
  host_testing::InCommand(host, [&](PF_InData* in) {
    plain = in->utils->host_new_handle(32);
    std::memset(*plain, 7, 32);
    return PF_Err_NONE;
  });
  host.SetOptions(HostOptions::Strict(5));
  EXPECT_TRUE(host.options().relocate_handles);
  host_testing::InCommand(host, [&](PF_InData* in) {
    guarded = in->utils->host_new_handle(32);
    void* before = *guarded;
    in->utils->host_get_handle_size(guarded);
    EXPECT_NE(*guarded, before);
    // A block of an earlier command stays put, whatever its memory.
    in->utils->host_get_handle_size(plain);
    EXPECT_EQ(static_cast<uint8_t*>(*plain)[31], 7);
    return PF_Err_NONE;
  });
  host.SetOptions(HostOptions());
  host_testing::InCommand(host, [&](PF_InData* in) {
    in->utils->host_dispose_handle(plain);
    in->utils->host_dispose_handle(guarded);
    return PF_Err_NONE;
  });
  EXPECT_EQ(host.counters().handles_alive, 0);
  EXPECT_EQ(host.counters().violations, 0);
}

TEST(WorldTest, StartsTransparentBlackAndItsGuardsSeeStrayWrites) {
  World w(5, 4, Depth::k16, 0, 0, 6);
  for (uint8_t b : w.PackedBytes()) ASSERT_EQ(b, 0);
  EXPECT_TRUE(w.GuardsIntact());
  w.row_bytes(2)[5 * sizeof(PF_Pixel16)] = 1;  // into the row padding
  EXPECT_FALSE(w.GuardsIntact());
  const int64_t alive = World::Alive();
  { World other(1, 1, Depth::k8); }
  EXPECT_EQ(World::Alive(), alive);
}

TEST(ModuleTest, ExplainsWhyALibraryDoesNotLoad) {
  std::string error;
  EXPECT_EQ(vhost::Module::Open("/nonexistent/Mirevo.so", &error), nullptr);
  EXPECT_NE(error.find("cannot load"), std::string::npos);
}

}  // namespace

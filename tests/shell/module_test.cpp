// The loadable module as a host sees it: one exported symbol, found by name.
#include "host/module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "host/host.h"

namespace {

// Runs nm through a pipe and collects the third field of each line. If the pipe can't be opened
// the set comes back empty, which the export test reports as a mismatch.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> symbols;
  const std::string command = "nm -D --defined-only '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A line with fewer than three fields is skipped; "0000000000001139 T MainEntry" yields
    // "MainEntry".
    if (fields >> address >> type >> name) symbols.insert(name);
  }
  return symbols;
}

TEST(Module, ExportsMainEntryAlone) {
  // Comparing whole sets fails on an extra export as well as on a missing one.
  EXPECT_EQ(DefinedDynamicSymbols(MIREVO_MODULE_PATH), std::set<std::string>{"MainEntry"});
}

TEST(Module, HostFindsTheEntryAndSetsUp) {
  std::string error;
  std::unique_ptr<vhost::Module> module = vhost::Module::Open(MIREVO_MODULE_PATH, &error);
  ASSERT_TRUE(module) << error;
  // Declared after module, so it is destroyed first, while the module that supplied its entry
  // still exists.
  vhost::Host host(module->entry(), vhost::HostOptions::Strict(1));
  ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
  EXPECT_EQ(host.out_data().my_version, 0x000C8600u);
  EXPECT_EQ(host.ParamsSetup(), PF_Err_NONE);
  EXPECT_EQ(host.out_data().num_params, 5);
  EXPECT_EQ(host.counters().suites_outstanding, 0);
  EXPECT_EQ(host.counters().violations, 0);
}

}  // namespace

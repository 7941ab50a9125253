// A fresh folder of the test's own, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vcli {

// Gives each test an empty directory whose name joins process id, suite and test, so test
// processes running side by side do not share files.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("velltrace_unit_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" +
            info->name());
    // Process ids get reused, so a killed run may have left this same path behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

}  // namespace vcli

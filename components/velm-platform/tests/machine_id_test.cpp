/*
 * Checks that the machine id comes from the first candidate file that can be read, with its bytes
 * untouched, and that no usable candidate gives nullopt. Each test writes its candidates into a
 * temporary folder that is removed afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "velm/velm-platform/machine_id.h"

namespace velm::platform {
namespace {

class MachineIdFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("velm-machine-id-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is returned. Binary mode keeps newlines as given.
    std::ofstream(folder_ / name, std::ios::binary) << text;
    return folder_ / name;
  }
  std::filesystem::path folder_;
};

TEST_F(MachineIdFiles, FirstReadableFileWinsAndIsReturnedAsStored) {
  auto fallback = write("dbus", "fallback-id\n");
  auto missing = folder_ / "missing";
  EXPECT_EQ(make_file_machine_id_source({missing, fallback})->machine_id(), "fallback-id\n");
  // The leading space and the newline must survive: trimming is not the source's job.
  auto primary = write("etc", " 0123abcd\n");
  EXPECT_EQ(make_file_machine_id_source({primary, fallback})->machine_id(), " 0123abcd\n");
  EXPECT_EQ(make_file_machine_id_source({missing})->machine_id(), std::nullopt);
  // A folder or an oversized file is not an id.
  EXPECT_EQ(make_file_machine_id_source({folder_})->machine_id(), std::nullopt);
  EXPECT_EQ(make_file_machine_id_source({write("huge", std::string(5000, 'a'))})->machine_id(), std::nullopt);
}

}  // namespace
}  // namespace velm::platform

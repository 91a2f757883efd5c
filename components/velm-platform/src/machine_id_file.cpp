/*
 * Yields the contents of the first file in a given list that can be read, trying the paths in
 * order and giving nothing when none can.
 */
#include <fstream>
#include <iterator>

#include "velm/velm-platform/machine_id.h"

namespace velm::platform {

namespace {

constexpr std::streamsize kMaxIdBytes = 4096;  // a real id file holds 33 bytes

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra byte reveals an oversized file: 4096 bytes read are accepted, 4097 are refused. A
  // shorter file sets the stream's eof and fail bits but not bad, so a 33-byte file passes and is
  // cut to 33.
  std::string text(kMaxIdBytes + 1, '\0');
  in.read(text.data(), kMaxIdBytes + 1);
  if (in.bad() || in.gcount() > kMaxIdBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

class FileMachineIdSource final : public MachineIdSource {
 public:
  explicit FileMachineIdSource(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}

  std::optional<std::string> machine_id() override {
    for (const auto& path : paths_) {
      if (auto text = read_small_file(path)) return text;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace

std::shared_ptr<MachineIdSource> make_file_machine_id_source(std::vector<std::filesystem::path> paths) {
  return std::make_shared<FileMachineIdSource>(std::move(paths));
}

}  // namespace velm::platform

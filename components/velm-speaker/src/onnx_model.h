// What the extractor must know of an ONNX model before the library sees
// it: a minimal protobuf wire reader for the few ModelProto fields that
// tell whether the file is a speaker-embedding model the library can run.
// The library ends or crashes the whole process on a model without its
// metadata keys, or whose declared output size exceeds the real one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velm::speaker {

struct OnnxModelInfo {
  std::vector<std::pair<std::string, std::string>> metadata;  // metadata_props, in file order
  bool has_graph = false;
  // The fixed size of the last dimension of the graph's first output, when
  // the file declares one.
  std::optional<std::int64_t> output_size;
};

// Reads the top level of a serialized ModelProto. Fails with a reason when
// the bytes are not a well-formed protobuf message.
std::expected<OnnxModelInfo, std::string> read_onnx_model(std::span<const std::uint8_t> bytes);

// The reason the model cannot serve as a speaker-embedding model, if any:
// a supported "framework" (wespeaker, 3d-speaker), "sample_rate" 16000,
// "output_dim" matching the graph's fixed output size, "normalize_samples"
// and "language".
std::expected<void, std::string> check_speaker_model(const OnnxModelInfo& model);

}  // namespace velm::speaker

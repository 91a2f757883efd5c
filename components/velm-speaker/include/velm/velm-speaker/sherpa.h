// The sherpa-onnx speaker-embedding extractor. The library is loaded at run
// time, so that the program runs (without speaker labels) where it is
// absent: from $VELM_SHERPA_ONNX_LIB when set, otherwise from the folder
// scripts/setup-sherpa-onnx fills (build/sherpa-onnx of the source tree, or
// what the build was configured with).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "velm/velm-speaker/embedding.h"
#include "velm/velm-speaker/labeler.h"

namespace velm::speaker {

// The library file the extractor loads.
std::filesystem::path sherpa_library_path();

// Checks the model's ONNX metadata, then creates the extractor (one CPU
// thread). The model must be an existing regular file.
std::expected<std::unique_ptr<EmbeddingExtractor>, VoiceprintError> open_sherpa_extractor(
    const std::filesystem::path& model);

}  // namespace velm::speaker

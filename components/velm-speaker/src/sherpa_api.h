// The part of sherpa-onnx's C API the extractor calls, declared here from
// its documented calling convention: the library ships without a header and
// is loaded at run time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velm::speaker::sherpa {

// Opaque handles of the library.
struct Extractor;
struct Stream;

// Layout the library expects for the extractor's configuration.
struct ExtractorConfig {
  const char* model;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

// Entry points, resolved once per process. The library's C functions are
// C++ inside and may throw; every call goes through `contained` (see the
// extractor).
struct Api {
  const Extractor* (*create_extractor)(const ExtractorConfig*);           // SherpaOnnxCreateSpeakerEmbeddingExtractor
  void (*destroy_extractor)(const Extractor*);                            // SherpaOnnxDestroySpeakerEmbeddingExtractor
  std::int32_t (*dim)(const Extractor*);                                  // SherpaOnnxSpeakerEmbeddingExtractorDim
  const Stream* (*create_stream)(const Extractor*);                       // SherpaOnnxSpeakerEmbeddingExtractorCreateStream
  void (*accept_waveform)(const Stream*, std::int32_t, const float*, std::int32_t);  // SherpaOnnxOnlineStreamAcceptWaveform
  void (*input_finished)(const Stream*);                                  // SherpaOnnxOnlineStreamInputFinished
  std::int32_t (*is_ready)(const Extractor*, const Stream*);              // SherpaOnnxSpeakerEmbeddingExtractorIsReady
  const float* (*compute)(const Extractor*, const Stream*);               // SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding
  void (*destroy_embedding)(const float*);                                // SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding
  void (*destroy_stream)(const Stream*);                                  // SherpaOnnxDestroyOnlineStream
};

// Loads the library at `path` (once; it stays loaded for the process) and
// resolves every entry point, or says why it cannot.
std::expected<const Api*, std::string> load_api(const std::string& path);

}  // namespace velm::speaker::sherpa

/*
 * Runs a speaker-embedding model through a sherpa-onnx library that is loaded at run time. Opening
 * goes in a fixed order: find and load the library, check the model's metadata, and only then let
 * the library create its extractor. The resulting object owns that extractor and makes a new
 * stream for each piece it embeds. Loaded function tables are shared through a cache keyed by
 * path, and exceptions thrown by the library's functions become error values.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "onnx_model.h"
#include "sherpa_api.h"
#include "velm/velm-speaker/sherpa.h"

#ifndef VELM_SHERPA_ONNX_DEFAULT_LIB
#error "VELM_SHERPA_ONNX_DEFAULT_LIB must name the default library file"
#endif

namespace velm::speaker {

namespace sherpa {

namespace {

// Writes the looked-up address into the typed pointer even when it is null, so the result must be
// checked before the pointer is called.
template <class F>
bool resolve(void* library, const char* name, F& target) {
  void* symbol = dlsym(library, name);
  target = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

// Looks up every name first and then reports the first missing one in table order, so a table with
// a null entry is never returned.
std::expected<Api, std::string> resolve_all(void* library) {
  Api api{};
  const std::pair<const char*, bool> found[] = {
      {"SherpaOnnxCreateSpeakerEmbeddingExtractor", resolve(library, "SherpaOnnxCreateSpeakerEmbeddingExtractor", api.create_extractor)},
      {"SherpaOnnxDestroySpeakerEmbeddingExtractor", resolve(library, "SherpaOnnxDestroySpeakerEmbeddingExtractor", api.destroy_extractor)},
      {"SherpaOnnxSpeakerEmbeddingExtractorDim", resolve(library, "SherpaOnnxSpeakerEmbeddingExtractorDim", api.dim)},
      {"SherpaOnnxSpeakerEmbeddingExtractorCreateStream", resolve(library, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", api.create_stream)},
      {"SherpaOnnxOnlineStreamAcceptWaveform", resolve(library, "SherpaOnnxOnlineStreamAcceptWaveform", api.accept_waveform)},
      {"SherpaOnnxOnlineStreamInputFinished", resolve(library, "SherpaOnnxOnlineStreamInputFinished", api.input_finished)},
      {"SherpaOnnxSpeakerEmbeddingExtractorIsReady", resolve(library, "SherpaOnnxSpeakerEmbeddingExtractorIsReady", api.is_ready)},
      {"SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", resolve(library, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", api.compute)},
      {"SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", resolve(library, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", api.destroy_embedding)},
      {"SherpaOnnxDestroyOnlineStream", resolve(library, "SherpaOnnxDestroyOnlineStream", api.destroy_stream)},
  };
  for (const auto& [name, ok] : found) {
    if (!ok) return std::unexpected(std::string("missing function ") + name);
  }
  return api;
}

}  // namespace

// The lock covers both lookup and loading, so two threads cannot load the same path at once.
// Failures are not remembered, and a later call tries again. Map entries do not move when others
// are added, which keeps the returned pointers valid.
std::expected<const Api*, std::string> load_api(const std::string& path) {
  // Loaded libraries stay loaded: streams and extractors may outlive any
  // one caller, and unloading ONNX Runtime at exit is known to be fragile.
  static std::mutex mutex;
  static std::map<std::string, Api> loaded;
  std::lock_guard lock(mutex);
  if (const auto it = loaded.find(path); it != loaded.end()) return &it->second;
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the library's symbols from resolving those of libraries loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return std::unexpected(why ? std::string(why) : "cannot open " + path);
  }
  auto api = resolve_all(library);
  if (!api) {
    // No pointer into the library has been kept at this point, so it can be closed.
    dlclose(library);
    return std::unexpected(path + ": " + api.error());
  }
  return &loaded.emplace(path, *api).first->second;
}

}  // namespace sherpa

namespace {

// The library's C functions run C++ that may throw (ONNX Runtime reports a
// model it cannot run that way); an exception must not escape into our
// frames, so every call turns one into `fallback`.
template <class F, class R>
R contained(F&& call, R fallback) noexcept {
  try {
    return call();
  } catch (...) {
    return fallback;
  }
}

VoiceprintError not_loaded(std::string message) {
  return VoiceprintError{VoiceprintError::Kind::NotLoaded, std::move(message)};
}

// The model file's bytes, mapped read-only for the metadata check.
class MappedFile {
 public:
  // Any failure leaves the span empty instead of reporting an error; the model reader then refuses
  // the empty input. The mapping stays valid after the descriptor is closed.
  explicit MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // mmap rejects a length of zero, so an empty file is left unmapped.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        data_ = static_cast<const std::uint8_t*>(data);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  // A copy would unmap the same memory a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class SherpaExtractor final : public EmbeddingExtractor {
 public:
  // Takes over the extractor and destroys it at the end; the function table is only borrowed and
  // must outlive this object.
  SherpaExtractor(const sherpa::Api& api, const sherpa::Extractor* extractor, std::int32_t dim)
      : api_(api), extractor_(extractor), dim_(dim) {}
  ~SherpaExtractor() override {
    // The library call returns nothing, but the wrapper needs a value, hence the dummy true.
    contained([this] { api_.destroy_extractor(extractor_); return true; }, false);
  }
  SherpaExtractor(const SherpaExtractor&) = delete;
  SherpaExtractor& operator=(const SherpaExtractor&) = delete;

  std::int32_t dim() const override { return dim_; }

  std::expected<std::vector<float>, EmbedError> embed(std::span<const float> samples) override {
    // The wrapper takes its result type from the fallback alone, so a null pointer has to be cast
    // to the stream type.
    const sherpa::Stream* stream = contained([this] { return api_.create_stream(extractor_); },
                                             static_cast<const sherpa::Stream*>(nullptr));
    if (stream == nullptr) return std::unexpected(EmbedError::cannot_create_stream);
    // The work sits in a helper so that its early returns all come back here and the stream is
    // destroyed on each of them.
    auto result = embed_stream(stream, samples);
    contained([&] { api_.destroy_stream(stream); return true; }, false);
    return result;
  }

 private:
  std::expected<std::vector<float>, EmbedError> embed_stream(const sherpa::Stream* stream,
                                                             std::span<const float> samples) {
    const bool fed = contained([&] {
      api_.accept_waveform(stream, static_cast<std::int32_t>(kSampleRate), samples.data(),
                           static_cast<std::int32_t>(samples.size()));
      // Marks the end of the audio, so a stream that is still not ready afterwards has had too
      // little of it.
      api_.input_finished(stream);
      return true;
    }, false);
    if (!fed) return std::unexpected(EmbedError::no_embedding);
    // An exception here also yields 0 and is therefore reported as a piece that is too short.
    if (contained([&] { return api_.is_ready(extractor_, stream); }, std::int32_t{0}) == 0) {
      return std::unexpected(EmbedError::piece_too_short);
    }
    const float* values = contained([&] { return api_.compute(extractor_, stream); }, static_cast<const float*>(nullptr));
    if (values == nullptr) return std::unexpected(EmbedError::no_embedding);
    // The values belong to the library until they are handed back below, so they are copied first.
    // A negative dimension counts as zero and gives an empty vector.
    std::vector<float> embedding(values, values + std::max<std::int32_t>(dim_, 0));
    contained([&] { api_.destroy_embedding(values); return true; }, false);
    return embedding;
  }

  const sherpa::Api& api_;
  const sherpa::Extractor* extractor_;
  std::int32_t dim_;
};

}  // namespace

// A variable that is set but empty counts as unset.
std::filesystem::path sherpa_library_path() {
  const char* configured = std::getenv("VELM_SHERPA_ONNX_LIB");
  if (configured != nullptr && *configured != '\0') return configured;
  return VELM_SHERPA_ONNX_DEFAULT_LIB;
}

std::expected<std::unique_ptr<EmbeddingExtractor>, VoiceprintError> open_sherpa_extractor(
    const std::filesystem::path& model) {
  const std::filesystem::path library = sherpa_library_path();
  auto api = sherpa::load_api(library.string());
  if (!api) {
    return std::unexpected(not_loaded("speaker-embedding library unavailable (run scripts/setup-sherpa-onnx or set "
                                      "VELM_SHERPA_ONNX_LIB): " + api.error()));
  }

  const std::string path = model.string();
  {
    // The inner scope unmaps the file before the library is given the path.
    const MappedFile file(model);
    auto info = read_onnx_model(file.bytes());
    if (!info) return std::unexpected(not_loaded("cannot load " + path + ": " + info.error()));
    if (auto usable = check_speaker_model(*info); !usable) {
      return std::unexpected(not_loaded("cannot load " + path + ": " + usable.error()));
    }
  }

  const sherpa::Api& calls = **api;
  // One thread, debug output off. The configuration only points at the path's characters, so the
  // string must live through the create call.
  const sherpa::ExtractorConfig config{path.c_str(), 1, 0, "cpu"};
  const sherpa::Extractor* extractor = contained([&] { return calls.create_extractor(&config); },
                                                 static_cast<const sherpa::Extractor*>(nullptr));
  if (extractor == nullptr) return std::unexpected(not_loaded("cannot load " + path));
  // A failing size query does not fail the opening: the size becomes 0 and embeddings come back
  // empty.
  const std::int32_t dim = contained([&] { return calls.dim(extractor); }, std::int32_t{0});
  return std::make_unique<SherpaExtractor>(calls, extractor, dim);
}

}  // namespace velm::speaker

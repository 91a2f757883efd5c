/*
 * Looks up embedded files by key and unpacks them from Brotli on each request. EmbeddedAssets::get
 * finds the entry through phf_find and hands its bytes to brotli_decompress, which gives back
 * either the whole content or nothing. The script hashes of a page come from the same table and
 * need no decompression.
 */
#include "velm/desktop/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace velm::desktop {
namespace {

constexpr std::size_t step = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Only a first guess, as the unpacked size is not known here; the vector grows past it as
  // needed.
  out.reserve(stream.size());
  std::uint8_t chunk[step];
  std::size_t offset = 0;
  for (;;) {
    // Input is handed over at most one step at a time; whatever the decoder
    // leaves unread is offered again in the next call.
    std::size_t avail_in = std::min(step, stream.size() - offset);
    const std::uint8_t* next_in = stream.data() + offset;
    std::size_t avail_out = step;
    std::uint8_t* next_out = chunk;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder moves next_in past what it has read, so the distance from the start is the new
    // offset. If it takes all it is given, a 10000-byte stream goes in as 4096, 4096 and 1808
    // bytes.
    offset = static_cast<std::size_t>(next_in - stream.data());
    out.insert(out.end(), chunk, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offset == stream.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  const AssetEntry* entry = phf_find(table_.assets, key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->value);
}

// The table's common hashes come first, then those of the page; a page without an entry gets the
// common ones alone.
std::vector<std::string_view> EmbeddedAssets::script_hashes(std::string_view page_key) const {
  std::vector<std::string_view> hashes(table_.script_hashes.begin(), table_.script_hashes.end());
  if (const PageHashes* page = phf_find(table_.pages, page_key)) {
    hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  }
  return hashes;
}

}  // namespace velm::desktop

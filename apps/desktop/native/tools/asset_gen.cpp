// Build-time tool: turns the built front-end folder into a C++ source with
// the embedded asset table (brotli streams, perfect-hash index, script hashes
// and the per-page inline-script hashes).
//
// usage: velm_asset_gen <front-end folder> <output .cpp> <function name>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/os.h>

#include "velm/desktop/csp.h"
#include "velm/desktop/siphash.h"

namespace fs = std::filesystem;
using velm::desktop::Displacement;

namespace {

// The hash key of both maps; the displacements are searched for the assets
// at hand.
constexpr std::uint64_t hash_key = 0xe207de9eb6020399ULL;

struct Asset {
  std::string key;
  std::string plain;
  std::vector<std::uint8_t> stored;
};

struct Failure {
  std::string message;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{fmt::format("cannot read {}", path.string())};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> compress(const Asset& asset) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(asset.plain.size()) + 16);
  std::size_t size = out.size();
  const auto* in = reinterpret_cast<const std::uint8_t*>(asset.plain.data());
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             asset.plain.size(), in, &size, out.data())) {
    throw Failure{fmt::format("cannot compress {}", asset.key)};
  }
  out.resize(size);
  return out;
}

std::vector<Asset> read_assets(const fs::path& root) {
  if (!fs::is_directory(root)) {
    throw Failure{fmt::format(
        "front-end folder {} is missing: build it first with `npm --prefix apps/desktop/web run "
        "build`",
        root.string())};
  }
  std::vector<Asset> assets;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Appended, not "/" + text: GCC 12 reports that form as an overlapping copy.
    std::string path = "/";
    path += entry.path().lexically_relative(root).generic_string();
    Asset asset{std::move(path), read_file(entry.path()), {}};
    asset.stored = compress(asset);
    assets.push_back(std::move(asset));
  }
  if (assets.empty()) throw Failure{fmt::format("front-end folder {} is empty", root.string())};
  std::ranges::sort(assets, {}, &Asset::key);
  return assets;
}

// The bodies of the page's inline scripts (a <script> tag without src).
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string_view::npos) {
    const std::size_t tag_end = html.find('>', at);
    if (tag_end == std::string_view::npos) break;
    const std::string_view tag = html.substr(at, tag_end - at);
    const std::size_t close = html.find("</script>", tag_end);
    if (close == std::string_view::npos) break;
    if (tag.find(" src=") == std::string_view::npos) {
      scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    at = close;
  }
  return scripts;
}

bool ends_with_any(std::string_view key, std::initializer_list<std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view s) { return key.ends_with(s); });
}

// Slot order of a perfect-hash layout: position i holds the index of the key
// that lands in slot i.
std::vector<std::size_t> by_slot(std::span<const std::string_view> keys, std::string_view what,
                                 std::vector<Displacement>& displacements) {
  const auto layout = velm::desktop::find_phf_layout(hash_key, keys);
  if (!layout) throw Failure{fmt::format("no perfect-hash layout for the {} keys", what)};
  displacements = layout->displacements;
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[layout->slots[i]] = i;
  return order;
}

std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string displacement_list(std::span<const Displacement> ds) {
  std::string out;
  for (const Displacement& d : ds) out += fmt::format("{{{}u, {}u}}, ", d.d1, d.d2);
  return out;
}

void write_bytes(fmt::ostream& out, std::string_view name, std::span<const std::uint8_t> bytes) {
  out.print("constexpr std::uint8_t {}[] = {{", name);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.print("{}{},", i % 24 == 0 ? "\n    " : "", bytes[i]);
  }
  out.print("}};\n");
}

// A std::array, so that an empty list is still a valid definition.
void write_list(fmt::ostream& out, std::string_view type, std::string_view name,
                std::span<const std::string> items) {
  out.print("constexpr std::array<{}, {}> {} = {{{{\n", type, items.size(), name);
  for (const std::string& item : items) out.print("    {},\n", item);
  out.print("}}}};\n");
}

void write_source(const std::vector<Asset>& assets, const fs::path& output,
                  std::string_view function) {
  std::vector<std::string_view> keys;
  for (const Asset& a : assets) keys.push_back(a.key);
  std::vector<Displacement> asset_ds;
  const std::vector<std::size_t> slots = by_slot(keys, "asset", asset_ds);

  std::vector<std::size_t> pages;
  std::vector<std::string_view> page_keys;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (assets[i].key.ends_with(".html")) {
      pages.push_back(i);
      page_keys.push_back(assets[i].key);
    }
  }
  std::vector<Displacement> page_ds;
  const std::vector<std::size_t> page_slots = by_slot(page_keys, "page", page_ds);

  fmt::ostream out = fmt::output_file(output.string());
  out.print("// Generated by velm_asset_gen; do not edit.\n#include \"velm/desktop/asset_table.h\"\n\n#include <array>\n\n");
  out.print("namespace velm::desktop {{\nnamespace {{\n\n");
  for (std::size_t i = 0; i < assets.size(); ++i) {
    write_bytes(out, fmt::format("asset_{}", i), assets[i].stored);
  }
  out.print("\nconstexpr AssetEntry assets[] = {{\n");
  for (const std::size_t i : slots) {
    out.print("    {{{}, asset_{}}},\n", string_literal(assets[i].key), i);
  }
  out.print("}};\nconstexpr Displacement asset_displacements[] = {{{}}};\n\n",
            displacement_list(asset_ds));

  std::vector<std::string> script_hashes;
  for (const Asset& a : assets) {
    if (ends_with_any(a.key, {".js", ".mjs"})) {
      script_hashes.push_back(string_literal(velm::desktop::csp_sha256_source(bytes_of(a.plain))));
    }
  }
  write_list(out, "std::string_view", "script_hashes", script_hashes);

  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::vector<std::string> hashes;
    for (const std::string_view script : inline_scripts(assets[pages[p]].plain)) {
      hashes.push_back(string_literal(velm::desktop::csp_sha256_source(bytes_of(script))));
    }
    write_list(out, "std::string_view", fmt::format("page_{}", p), hashes);
  }
  std::vector<std::string> page_entries;
  for (const std::size_t p : page_slots) {
    page_entries.push_back(fmt::format("{{{}, page_{}}}", string_literal(page_keys[p]), p));
  }
  write_list(out, "PageHashes", "pages", page_entries);
  out.print("constexpr Displacement page_displacements[] = {{{}}};\n\n",
            displacement_list(page_ds));

  out.print("}}  // namespace\n\nconst AssetTableDescription& {}() {{\n", function);
  out.print(
      "  static const AssetTableDescription table{{\n"
      "      {{{:#x}ULL, asset_displacements, assets}},\n"
      "      script_hashes,\n"
      "      {{{:#x}ULL, page_displacements, pages}}}};\n"
      "  return table;\n}}\n\n}}  // namespace velm::desktop\n",
      hash_key, hash_key);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: velm_asset_gen <front-end folder> <output .cpp> <function>\n");
    return 2;
  }
  try {
    write_source(read_assets(argv[1]), argv[2], argv[3]);
  } catch (const Failure& f) {
    std::fprintf(stderr, "velm_asset_gen: %s\n", f.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velm_asset_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}

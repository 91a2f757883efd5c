/*
 * Tests the ONNX reader and the speaker-model check on small model files built in memory. A tiny
 * protobuf writer nests messages as byte strings, from the output shape up to the whole model, and
 * the tests then vary the metadata, the output size or the raw bytes. Reading and checking are run
 * together where the exact refusal matters, and reading alone where the bytes are no model at all.
 */
#include "onnx_model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velm::speaker {
namespace {

// A protobuf writer just big enough to build model files.
struct Proto {
  std::string bytes;

  // Writes seven bits at a time, lowest first, with the top bit set on every byte but the last:
  // 300 becomes AC 02. The loop tests at the end so that 0 still writes one byte.
  Proto& varint(std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      bytes.push_back(static_cast<char>(b));
    } while (v);
    return *this;
  }
  // The key packs the field number above three bits of wire type: field 14 with type 2 gives 14 *
  // 8 + 2 = 114.
  Proto& tag(std::uint32_t field, int wire) { return varint((std::uint64_t{field} << 3) | static_cast<unsigned>(wire)); }
  Proto& integer(std::uint32_t field, std::uint64_t v) { return tag(field, 0).varint(v); }
  // Strings and nested messages share this encoding, a length followed by the bytes, so a nested
  // message must be complete before it is added.
  Proto& text(std::uint32_t field, const std::string& s) {
    tag(field, 2).varint(s.size());
    bytes += s;
    return *this;
  }
  Proto& message(std::uint32_t field, const Proto& m) { return text(field, m.bytes); }
  Proto& fixed32(std::uint32_t field) {
    tag(field, 5);
    bytes.append(4, '\x01');
    return *this;
  }
  Proto& fixed64(std::uint32_t field) {
    tag(field, 1);
    bytes.append(8, '\x02');
    return *this;
  }
};

// A graph whose first output has shape [N, size] (size none: symbolic).
Proto graph(std::optional<std::uint64_t> size) {
  Proto last;
  // A dimension holds either a number in field 1 or a symbolic name in field 2; the name leaves
  // the reader without a size to compare.
  if (size) {
    last.integer(1, *size);
  } else {
    last.text(2, "D");
  }
  // Field 1 is repeated, once per dimension, so the order of the two calls is the order of the
  // shape.
  const Proto shape = Proto().message(1, Proto().text(2, "N")).message(1, last);
  const Proto tensor = Proto().integer(1, 1).message(2, shape);
  const Proto output = Proto().text(1, "embs").message(2, Proto().message(1, tensor));
  return Proto().message(1, Proto().text(4, "MatMul")).text(2, "g").message(12, output);
}

const std::map<std::string, std::string> kSpeakerKeys = {
    {"framework", "wespeaker"}, {"sample_rate", "16000"}, {"output_dim", "20"},
    {"normalize_samples", "1"}, {"language", "English"},
};

std::string model(const std::map<std::string, std::string>& metadata, std::optional<std::uint64_t> size = 20) {
  Proto m;
  // Fields 99 and 98 are not part of the ONNX model message; the reader has to step over them by
  // their fixed widths.
  m.integer(1, 8).text(2, "test").fixed64(99).fixed32(98).message(8, Proto().integer(2, 13));
  m.message(7, graph(size));
  for (const auto& [key, value] : metadata) m.message(14, Proto().text(1, key).text(2, value));
  return m.bytes;
}

std::expected<OnnxModelInfo, std::string> read(const std::string& bytes) {
  return read_onnx_model({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Runs both stages and returns the first error; an empty string means the model was accepted.
std::string refusal(const std::string& bytes) {
  auto info = read(bytes);
  if (!info) return info.error();
  auto ok = check_speaker_model(*info);
  return ok ? std::string() : ok.error();
}

TEST(OnnxModel, ReadsTheMetadataAndTheOutputSize) {
  auto info = read(model(kSpeakerKeys));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_TRUE(info->has_graph);
  EXPECT_EQ(info->output_size, 20);
  EXPECT_EQ(info->metadata.size(), kSpeakerKeys.size());
  // The map writes its keys in sorted order, which puts "framework" first in the file.
  EXPECT_EQ(info->metadata.front(), (std::pair<std::string, std::string>{"framework", "wespeaker"}));
  EXPECT_EQ(refusal(model(kSpeakerKeys)), "");
  auto other = kSpeakerKeys;
  other["framework"] = "3d-speaker";
  // A key the check does not ask for must not cause a refusal.
  other["url"] = "anything";
  EXPECT_EQ(refusal(model(other)), "");
}

TEST(OnnxModel, RefusesModelsTheLibraryCannotRunSafely) {
  struct Case {
    const char* name;
    const char* key;
    std::optional<std::string> value;  // none: key left out
    std::optional<std::uint64_t> size = 20;
    const char* reason;
  };
  const Case cases[] = {
      {"no framework", "framework", std::nullopt, 20, "model metadata lacks \"framework\""},
      {"no sample rate", "sample_rate", std::nullopt, 20, "model metadata lacks \"sample_rate\""},
      {"no output size", "output_dim", std::nullopt, 20, "model metadata lacks \"output_dim\""},
      {"no normalisation flag", "normalize_samples", std::nullopt, 20, "model metadata lacks \"normalize_samples\""},
      {"no language", "language", std::nullopt, 20, "model metadata lacks \"language\""},
      {"other framework", "framework", "nemo", 20, "unsupported speaker model framework \"nemo\""},
      {"other rate", "sample_rate", "8000", 20, "model sample rate \"8000\" is not 16000"},
      {"rate not a number", "sample_rate", "16k", 20, "model sample rate \"16k\" is not 16000"},
      {"output larger than the graph's", "output_dim", "100000", 20, "model output_dim \"100000\" does not match its output"},
      {"output size not a number", "output_dim", "abc", 20, "model output_dim \"abc\" does not match its output"},
      {"graph output size unknown", "output_dim", "20", std::nullopt, "model output_dim \"20\" does not match its output"},
      {"flag not a number", "normalize_samples", "yes", 20, "model normalize_samples \"yes\" is not a number"},
  };
  // Each case starts from the accepted metadata and changes or removes a single key, so the reason
  // can only come from that key or from the graph's output size.
  for (const Case& c : cases) {
    auto metadata = kSpeakerKeys;
    if (c.value) {
      metadata[c.key] = *c.value;
    } else {
      metadata.erase(c.key);
    }
    EXPECT_EQ(refusal(model(metadata, c.size)), c.reason) << c.name;
  }
}

TEST(OnnxModel, RefusesFilesThatAreNotModels) {
  const std::string good = model(kSpeakerKeys);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Cutting three bytes leaves the last metadata entry shorter than its stated length. The bytes
  // 0b 0c open and close a group in field 1, wire types 3 and 4. Twelve ff bytes never end a
  // varint, which takes at most ten bytes for 64 bits.
  const Case cases[] = {
      {"empty", ""},
      {"text", "hello, this is not a model\n"},
      {"truncated", good.substr(0, good.size() - 3)},
      {"group wire type", std::string("\x0b\x0c", 2)},
      {"endless varint", std::string(12, '\xff')},
      {"well formed, no graph", Proto().integer(1, 8).message(14, Proto().text(1, "framework").text(2, "wespeaker")).bytes},
  };
  for (const Case& c : cases) {
    auto info = read(c.bytes);
    ASSERT_FALSE(info.has_value()) << c.name;
    // Only the common beginning is compared, since the rest of the message may differ from case to
    // case.
    EXPECT_TRUE(info.error().starts_with("not an ONNX model")) << c.name << ": " << info.error();
  }
}

}  // namespace
}  // namespace velm::speaker

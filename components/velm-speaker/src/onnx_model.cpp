/*
 * Decides from the raw bytes of a model file whether it can serve as a speaker-embedding model.
 * WireReader splits a protobuf message into fields, and for_each_field drives it for one nesting
 * level at a time, with nested messages walked as payloads of their parent. read_onnx_model
 * collects the metadata and the output size this way, and check_speaker_model then judges them
 * without touching the bytes again.
 */
#include "onnx_model.h"

#include <charconv>
#include <string_view>

namespace velm::speaker {

namespace {

// Field numbers of onnx.proto.
namespace field {
constexpr std::uint32_t model_graph = 7;
constexpr std::uint32_t model_metadata_props = 14;
constexpr std::uint32_t entry_key = 1;
constexpr std::uint32_t entry_value = 2;
constexpr std::uint32_t graph_output = 12;
constexpr std::uint32_t value_info_type = 2;
constexpr std::uint32_t type_tensor_type = 1;
constexpr std::uint32_t tensor_shape = 2;
constexpr std::uint32_t shape_dim = 1;
constexpr std::uint32_t dim_value = 1;
}  // namespace field

// The values are protobuf's wire type numbers. Types 3 and 4 have no entry, and next() rejects
// them.
enum class Wire : std::uint8_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

// The payload is a view into the model's bytes, so a Field must not outlive that buffer.
struct Field {
  std::uint32_t number = 0;
  Wire wire = Wire::varint;
  std::uint64_t value = 0;                 // varint fields
  std::span<const std::uint8_t> payload;   // length-delimited fields
};

// Walks the fields of one message; any malformation ends the walk with an error.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Every advance of pos_ is checked first, so it stays within the size and `bytes_.size() - pos_`
  // cannot wrap.
  bool at_end() const { return pos_ == bytes_.size(); }

  std::expected<Field, std::string> next() {
    auto tag = varint();
    if (!tag) return std::unexpected(tag.error());
    Field f;
    // The low three bits of a tag are the wire type, the rest the field number: 0x3A is 58, giving
    // field 7 (the graph) and type 2.
    const std::uint64_t number = *tag >> 3;
    // 0x1FFFFFFF, 2^29 - 1, is the largest field number protobuf allows.
    if (number == 0 || number > 0x1FFFFFFF) return std::unexpected("bad field number");
    f.number = static_cast<std::uint32_t>(number);
    switch (*tag & 7) {
      case 0: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        f.wire = Wire::varint;
        f.value = *v;
        return f;
      }
      case 1: return skip(f, Wire::fixed64, 8);
      case 5: return skip(f, Wire::fixed32, 4);
      case 2: {
        auto length = varint();
        if (!length) return std::unexpected(length.error());
        // Compared with the bytes left, because adding a huge length to pos_ could overflow.
        if (*length > bytes_.size() - pos_) return std::unexpected("field runs past the end");
        f.wire = Wire::bytes;
        f.payload = bytes_.subspan(pos_, static_cast<std::size_t>(*length));
        pos_ += static_cast<std::size_t>(*length);
        return f;
      }
      default: return std::unexpected("unsupported wire type");
    }
  }

 private:
  std::expected<std::uint64_t, std::string> varint() {
    // Seven bits per byte, lowest group first; a set high bit means another byte follows. 0xAC
    // 0x02 gives 44 + (2 << 7) = 300. Ten bytes is the limit.
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == bytes_.size()) return std::unexpected("truncated varint");
      const std::uint8_t b = bytes_[pos_++];
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
    return std::unexpected("varint too long");
  }
  // Steps over a fixed-width field; `value` keeps its default, as the visitors here read only
  // varints and payloads.
  std::expected<Field, std::string> skip(Field f, Wire wire, std::size_t width) {
    if (width > bytes_.size() - pos_) return std::unexpected("field runs past the end");
    pos_ += width;
    f.wire = wire;
    return f;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Calls visit(field) for each field of the message; stops at the first error.
template <class Visit>
std::expected<void, std::string> for_each_field(std::span<const std::uint8_t> message, Visit&& visit) {
  // An empty message succeeds without a visit. An error from `visit` ends the walk and is passed
  // on unchanged.
  WireReader reader(message);
  while (!reader.at_end()) {
    auto f = reader.next();
    if (!f) return std::unexpected(f.error());
    if (auto ok = visit(*f); !ok) return ok;
  }
  return {};
}

std::string_view text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first field `number` (length-delimited) of a message, if any.
std::optional<std::span<const std::uint8_t>> first_message(std::span<const std::uint8_t> message,
                                                           std::uint32_t number) {
  // Walks on after the match, so damage later in the message also gives nullopt; callers cannot
  // tell that from an absent field.
  std::optional<std::span<const std::uint8_t>> found;
  auto walked = for_each_field(message, [&](const Field& f) -> std::expected<void, std::string> {
    if (!found && f.number == number && f.wire == Wire::bytes) found = f.payload;
    return {};
  });
  if (!walked) return std::nullopt;
  return found;
}

// graph.output[0].type.tensor_type.shape.dim[last].dim_value, when fixed.
std::optional<std::int64_t> output_size(std::span<const std::uint8_t> graph) {
  // Each step needs the one before, so a missing level anywhere ends in nullopt.
  auto output = first_message(graph, field::graph_output);
  auto type = output ? first_message(*output, field::value_info_type) : std::nullopt;
  auto tensor = type ? first_message(*type, field::type_tensor_type) : std::nullopt;
  auto shape = tensor ? first_message(*tensor, field::tensor_shape) : std::nullopt;
  if (!shape) return std::nullopt;
  std::optional<std::span<const std::uint8_t>> last_dim;
  auto walked = for_each_field(*shape, [&](const Field& f) -> std::expected<void, std::string> {
    // Overwritten by every dimension, which leaves the last: a shape of 1 x 192 ends with the 192.
    if (f.number == field::shape_dim && f.wire == Wire::bytes) last_dim = f.payload;
    return {};
  });
  if (!walked || !last_dim) return std::nullopt;
  // Stays empty for a symbolic dimension, which carries no dim_value.
  std::optional<std::int64_t> size;
  walked = for_each_field(*last_dim, [&](const Field& f) -> std::expected<void, std::string> {
    if (f.number == field::dim_value && f.wire == Wire::varint) size = static_cast<std::int64_t>(f.value);
    return {};
  });
  if (!walked) return std::nullopt;
  return size;
}

std::optional<std::int64_t> integer(std::string_view value) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // The whole text must be a number: "16000" passes, while "16000 Hz", "+16000" and an empty value
  // do not.
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Damage at the top level or in a metadata entry is an error, but damage inside the graph only
// leaves output_size empty, which check_speaker_model later turns into an output_dim mismatch.
std::expected<OnnxModelInfo, std::string> read_onnx_model(std::span<const std::uint8_t> bytes) {
  OnnxModelInfo info;
  auto walked = for_each_field(bytes, [&](const Field& f) -> std::expected<void, std::string> {
    if (f.number == field::model_graph && f.wire == Wire::bytes) {
      info.has_graph = true;
      info.output_size = output_size(f.payload);
    } else if (f.number == field::model_metadata_props && f.wire == Wire::bytes) {
      // Copies, so the result does not depend on the caller's buffer. An entry lacking its key or
      // value keeps an empty string there.
      std::string key;
      std::string value;
      auto entry = for_each_field(f.payload, [&](const Field& e) -> std::expected<void, std::string> {
        if (e.wire != Wire::bytes) return {};
        if (e.number == field::entry_key) key = text(e.payload);
        if (e.number == field::entry_value) value = text(e.payload);
        return {};
      });
      if (!entry) return std::unexpected("bad metadata entry: " + entry.error());
      info.metadata.emplace_back(std::move(key), std::move(value));
    }
    return {};
  });
  if (!walked) return std::unexpected("not an ONNX model (" + walked.error() + ")");
  // Bytes can form a well-formed message without being a model, so a graph is required as well.
  if (bytes.empty() || !info.has_graph) return std::unexpected(std::string("not an ONNX model (no graph)"));
  return info;
}

// Bad values are reported first, in file order; missing keys only after the loop, in the order of
// its list.
std::expected<void, std::string> check_speaker_model(const OnnxModelInfo& model) {
  // Every occurrence of a key must be acceptable; a key must occur.
  struct Rule {
    std::string_view key;
    bool present = false;
  };
  Rule framework{"framework"}, sample_rate{"sample_rate"}, output_dim{"output_dim"},
      normalize_samples{"normalize_samples"}, language{"language"};
  for (const auto& [key, value] : model.metadata) {
    if (key == framework.key) {
      if (value != "wespeaker" && value != "3d-speaker") {
        return std::unexpected("unsupported speaker model framework \"" + value + "\"");
      }
      framework.present = true;
    } else if (key == sample_rate.key) {
      // An empty optional differs from 16000, so text that is no number is refused here too.
      if (integer(value) != 16000) return std::unexpected("model sample rate \"" + value + "\" is not 16000");
      sample_rate.present = true;
    } else if (key == output_dim.key) {
      const auto dim = integer(value);
      // `dim` holds a value by the last test, so a model without a fixed output size fails it. An
      // output_dim of "256" with a last dimension of 192 fails as well.
      if (!dim || *dim <= 0 || dim != model.output_size) {
        return std::unexpected("model output_dim \"" + value + "\" does not match its output");
      }
      output_dim.present = true;
    } else if (key == normalize_samples.key) {
      // Any integer will do here, and for the language any text, even an empty one.
      if (!integer(value)) return std::unexpected("model normalize_samples \"" + value + "\" is not a number");
      normalize_samples.present = true;
    } else if (key == language.key) {
      language.present = true;
    }
  }
  for (const Rule* rule : {&framework, &sample_rate, &output_dim, &normalize_samples, &language}) {
    if (!rule->present) return std::unexpected("model metadata lacks \"" + std::string(rule->key) + "\"");
  }
  return {};
}

}  // namespace velm::speaker

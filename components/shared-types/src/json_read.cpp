#include "velm/shared-types/json_read.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "velm/shared-types/json_write.h"

namespace velm::json {
namespace {

namespace bj = boost::json;

// The keys of the objects still open, so that a key given twice in one
// object is found as it is read, at a constant cost per key: every key's
// bytes go to one buffer; a small object is searched in full, a larger one
// through a hash table of its own (one per nesting level, kept for reuse).
class OpenKeys {
 public:
  // Forgets every key. The memory is kept for the next text unless a large
  // object made it grow beyond what small texts need.
  void reset() {
    constexpr std::size_t kKeepBytes = 256 * 1024;
    std::size_t bytes = text_.capacity() + keys_.capacity() * sizeof(Key) + spare_.capacity() * sizeof(Slot);
    for (const auto& table : tables_) bytes += table.capacity() * sizeof(Slot);
    if (bytes > kKeepBytes) {
      *this = OpenKeys();
      return;
    }
    text_.clear();
    keys_.clear();
    objects_.clear();
    for (auto& table : tables_) table.clear();
  }

  void open() {
    objects_.push_back(keys_.size());
    if (tables_.size() < objects_.size()) tables_.emplace_back();
  }
  void close() {
    std::size_t first = objects_.back();
    if (first < keys_.size()) text_.resize(keys_[first].offset);
    keys_.resize(first);
    tables_[objects_.size() - 1].clear();
    objects_.pop_back();
  }
  void append(bj::string_view part) { text_.append(part.data(), part.size()); }
  // The key whose bytes were appended last.
  std::string_view pending() const { return std::string_view(text_).substr(pending_offset()); }

  // Ends the pending key; false when its object already has it.
  bool end_key() {
    const std::size_t first = objects_.back();
    const Key key{pending_offset(), text_.size() - pending_offset()};
    auto& table = tables_[objects_.size() - 1];
    if (table.empty()) {
      for (std::size_t i = first; i < keys_.size(); ++i) {
        if (same(keys_[i], key)) return false;
      }
      keys_.push_back(key);
      if (keys_.size() - first > kLinearKeys) build(table, first);
      return true;
    }
    const auto hash = hash_of(key);
    const std::size_t mask = table.size() - 1;
    std::size_t slot = hash & mask;
    for (; table[slot].index != 0; slot = (slot + 1) & mask) {
      if (table[slot].hash == hash && same(keys_[first + table[slot].index - 1], key)) return false;
    }
    keys_.push_back(key);
    table[slot] = Slot{static_cast<std::uint32_t>(keys_.size() - first), hash};
    if (2 * (keys_.size() - first) > table.size()) grow(table);
    return true;
  }

 private:
  // Objects up to this many keys are searched in full.
  static constexpr std::size_t kLinearKeys = 8;

  struct Key {
    std::size_t offset;  // into text_
    std::size_t size;
  };
  // One entry of an object's table: the key's place in the object + 1 (0 is
  // free) and its hash, which spares most probes a look at the key itself.
  struct Slot {
    std::uint32_t index;
    std::uint32_t hash;
  };

  std::size_t pending_offset() const { return keys_.empty() ? 0 : keys_.back().offset + keys_.back().size; }
  std::string_view text_of(const Key& key) const { return std::string_view(text_).substr(key.offset, key.size); }
  bool same(const Key& a, const Key& b) const { return text_of(a) == text_of(b); }
  std::uint32_t hash_of(const Key& key) const {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(text_of(key)));
  }

  // The first table of an object, once it outgrows the full search.
  void build(std::vector<Slot>& table, std::size_t first) const {
    table.assign(4 * kLinearKeys, Slot{});
    for (std::size_t i = first; i < keys_.size(); ++i) place(table, Slot{static_cast<std::uint32_t>(i - first + 1),
                                                                         hash_of(keys_[i])});
  }
  // Doubles a table at half load, moving its slots by their kept hashes.
  void grow(std::vector<Slot>& table) {
    spare_.assign(2 * table.size(), Slot{});
    for (const Slot& slot : table) {
      if (slot.index != 0) place(spare_, slot);
    }
    table.swap(spare_);
  }
  static void place(std::vector<Slot>& table, Slot slot) {
    const std::size_t mask = table.size() - 1;
    std::size_t at = slot.hash & mask;
    while (table[at].index != 0) at = (at + 1) & mask;
    table[at] = slot;
  }

  std::string text_;
  std::vector<Key> keys_;
  std::vector<std::size_t> objects_;      // index of each open object's first key
  std::vector<std::vector<Slot>> tables_;  // per nesting level of open objects
  std::vector<Slot> spare_;                // the next size of a growing table
};

// Builds the DOM like Boost.JSON's own parser, with two differences: numbers
// with a fraction or exponent are converted exactly from their text (Boost
// reads 0e999 as NaN and may miss the nearest double by one unit), and, when
// asked, a key given twice in one object stops the parse.
struct DomHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // `keys`, when given, makes a key given twice in one object stop the parse.
  explicit DomHandler(OpenKeys* open_keys) : keys(open_keys) {}

  OpenKeys* keys;
  bj::value_stack st;
  std::optional<std::string> repeated;  // the key given twice
  std::string number;                   // the leading parts of a number split across buffers

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (keys != nullptr) keys->open();
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    if (keys != nullptr) keys->close();
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (keys != nullptr) keys->append(s);
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (keys != nullptr) {
      keys->append(s);
      if (!keys->end_key()) {
        repeated = std::string(keys->pending());
        ec = bj::error::syntax;
        return false;
      }
    }
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double fast, bj::string_view s, bj::error_code&) {
    if (number.empty()) {
      st.push_double(exact_double(std::string_view(s.data(), s.size()), fast));
    } else {
      number.append(s.data(), s.size());
      st.push_double(exact_double(number, fast));
      number.clear();
    }
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // The double nearest to a JSON number's text. Beyond the range of doubles
  // it is infinity (which the typed readers refuse) or zero, on the side
  // Boost's own estimate `fast` lies.
  static double exact_double(std::string_view text, double fast) {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc()) return d;
    if (ec != std::errc::result_out_of_range) return fast;
    d = std::fabs(fast) >= 1.0 ? std::numeric_limits<double>::infinity() : 0.0;
    return text.front() == '-' ? -d : d;
  }
};

// Text after the one value gets the reader's own wording; other syntax
// errors keep Boost.JSON's messages.
ReadError parse_error(const bj::error_code& ec) {
  if (ec == bj::error::extra_data) return ReadError{"trailing characters"};
  return ReadError{ec.message()};
}

// Nesting deeper than this fails, for both readers.
bj::parse_options reader_options() {
  bj::parse_options options;
  options.max_depth = 128;
  return options;
}

template <class T>
ReadResult<T> read_unsigned(const bj::value& v, std::string_view type_name) {
  constexpr auto max = std::numeric_limits<T>::max();
  if (v.is_int64()) {
    std::int64_t i = v.get_int64();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      return std::unexpected(invalid_value(describe(v), type_name));
    }
    return static_cast<T>(i);
  }
  if (v.is_uint64()) {
    std::uint64_t u = v.get_uint64();
    if (u > max) return std::unexpected(invalid_value(describe(v), type_name));
    return static_cast<T>(u);
  }
  return std::unexpected(invalid_type(v, type_name));
}

// A double as a number, or none when it is not a JSON number.
std::optional<double> number_of(const bj::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

}  // namespace

namespace {

ReadResult<bj::value> parse_with(std::string_view text, bool refuse_repeated_keys) {
  // Kept between texts, so that the frames of a provider session, which all
  // come through here, reuse one set of buffers.
  thread_local OpenKeys open_keys;
  open_keys.reset();
  bj::basic_parser<DomHandler> parser(reader_options(), refuse_repeated_keys ? &open_keys : nullptr);
  auto& handler = parser.handler();
  handler.st.reset();
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (handler.repeated) return std::unexpected(duplicate_field(*handler.repeated));
  if (ec) return std::unexpected(parse_error(ec));
  if (used != text.size()) return std::unexpected(parse_error(bj::error::extra_data));
  return handler.st.release();
}

}  // namespace

ReadResult<bj::value> parse(std::string_view text) { return parse_with(text, false); }

ReadResult<bj::value> parse_strict(std::string_view text) { return parse_with(text, true); }

std::string describe(const bj::value& found) {
  std::string out;
  switch (found.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return found.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64:
      out = "integer `";
      append_i64(out, found.get_int64());
      out += '`';
      return out;
    case bj::kind::uint64:
      out = "integer `";
      append_u64(out, found.get_uint64());
      out += '`';
      return out;
    case bj::kind::double_:
      out = "floating point `";
      if (std::isinf(found.get_double())) {
        out += found.get_double() < 0 ? "-inf" : "inf";
      } else {
        append_f64(out, found.get_double());
      }
      out += '`';
      return out;
    case bj::kind::string: {
      out = "string ";
      const auto& s = found.get_string();
      append_string(out, std::string_view(s.data(), s.size()));
      return out;
    }
    case bj::kind::array:
      return "sequence";
    case bj::kind::object:
      return "map";
  }
  return out;
}

ReadError missing_field(std::string_view key) {
  return ReadError{"missing field `" + std::string(key) + "`"};
}

ReadError duplicate_field(std::string_view key) {
  return ReadError{"duplicate field `" + std::string(key) + "`"};
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> accepted) {
  std::string message = "unknown variant `";
  message.append(name);
  message.append("`, expected one of ");
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) message.append(", ");
    message += '`';
    message.append(accepted[i]);
    message += '`';
  }
  return ReadError{std::move(message)};
}

ReadError invalid_type(const bj::value& found, std::string_view expected) {
  return ReadError{"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
  return ReadError{"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return ReadError{"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

ReadResult<bool> read_bool(const bj::value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get_bool();
}

ReadResult<std::string> read_string(const bj::value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

ReadResult<std::uint8_t> read_u8(const bj::value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
ReadResult<std::uint32_t> read_u32(const bj::value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
ReadResult<std::uint64_t> read_u64(const bj::value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

ReadResult<std::int64_t> read_i64(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(describe(v), "i64"));
    }
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::unexpected(invalid_type(v, "i64"));
}

ReadResult<float> read_f32(const bj::value& v) {
  auto number = number_of(v);
  if (!number) return std::unexpected(invalid_type(v, "f32"));
  // Numbers at or above the midpoint between the largest float and the next
  // power of two round to infinity, which cannot be written back.
  constexpr double kLimit =
      static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
  if (!(std::fabs(*number) < kLimit)) return std::unexpected(invalid_value(describe(v), "f32"));
  return static_cast<float>(*number);
}

ReadResult<double> read_f64(const bj::value& v) {
  auto number = number_of(v);
  if (!number) return std::unexpected(invalid_type(v, "f64"));
  if (!std::isfinite(*number)) return std::unexpected(invalid_value(describe(v), "f64"));
  return *number;
}

ReadResult<std::size_t> read_enum_index(const bj::value& v, std::span<const std::string_view> names) {
  auto lookup = [&](const bj::string_view s) -> ReadResult<std::size_t> {
    std::string_view name(s.data(), s.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant(name, names));
  };
  if (v.is_string()) return lookup(v.get_string());
  if (v.is_object()) {
    const auto& object = v.get_object();
    if (object.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto& member = *object.begin();
    auto index = lookup(member.key());
    if (!index) return index;
    if (!member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit variant"));
    return index;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

namespace {

ReadStatus read_record_object(const bj::object& object, std::initializer_list<Field> fields) {
  // Members in the byte order of their keys: the order in which a reader
  // over a sorted map meets them, which decides which error comes first.
  std::vector<const bj::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });

  std::vector<bool> seen(fields.size(), false);
  for (const auto* member : members) {
    std::string_view key(member->key().data(), member->key().size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields.begin()[i];
      if (f.key != key) continue;
      seen[i] = true;
      if (auto status = f.read(f.target, member->value()); !status) return status;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields.begin()[i];
    if (!seen[i] && f.presence == Presence::required) return std::unexpected(missing_field(f.key));
  }
  return {};
}

ReadStatus read_record_array(const bj::array& array, std::string_view record,
                             std::initializer_list<Field> fields) {
  std::size_t i = 0;
  for (const Field& f : fields) {
    if (i < array.size()) {
      if (auto status = f.read(f.target, array[i]); !status) return status;
    } else if (f.presence != Presence::defaulted) {
      return std::unexpected(invalid_length(array.size(), "struct " + std::string(record) + " with " +
                                                              std::to_string(fields.size()) +
                                                              (fields.size() == 1 ? " element" : " elements")));
    }
    ++i;
  }
  if (array.size() > fields.size()) {
    return std::unexpected(invalid_length(array.size(), "fewer elements in array"));
  }
  return {};
}

}  // namespace

ReadStatus read_record(const bj::value& v, std::string_view record, std::initializer_list<Field> fields) {
  if (v.is_object()) return read_record_object(v.get_object(), fields);
  if (v.is_array()) return read_record_array(v.get_array(), record, fields);
  return std::unexpected(invalid_type(v, "struct " + std::string(record)));
}

}  // namespace velm::json

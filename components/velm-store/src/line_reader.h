#pragma once
// The quick reading of a stored line: straight from the text into a
// Segment, without a document in between.

#include <velm/velm-store/segment.h>

#include <string_view>

namespace velm::store {

// Reads `text` into `out` when it is laid out as write_segment writes it
// (the object form, known keys each at most once, enumerations as strings;
// members in any order). False for every other text, readable or not:
// `out` is then unspecified, and parse_segment's full reader, which knows
// every accepted form and words the errors, decides. Where this reads a
// line, the full reader reads the same line.
bool read_written_segment(std::string_view text, Segment& out);

// The full reader of every accepted form, through a JSON document; the
// error is the JSON reader's message.
std::expected<Segment, std::string> parse_segment_document(std::string_view text);

}  // namespace velm::store

#include "velm/shared-types/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <algorithm>

namespace velm::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// ICU indexes with 32 bits: past 2 GiB only the first 2 GiB are read.
std::int32_t length_of(std::string_view text) {
  return static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};
using CaseMap = std::unique_ptr<UCaseMap, CaseMapCloser>;

// One root-locale case map per thread (null when ICU cannot make one):
// opening one costs more than mapping a short text.
const UCaseMap* root_case_map() {
  thread_local const CaseMap map = [] {
    UErrorCode status = U_ZERO_ERROR;
    CaseMap opened(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return map.get();
}

using Mapping = std::int32_t (*)(const UCaseMap*, char*, std::int32_t, const char*, std::int32_t, UErrorCode*);

// Runs an ICU UTF-8 case mapping, growing the output once when it needs more
// room. Invalid sequences pass through unchanged; when ICU fails (it has no
// memory or no data) the text comes back as given.
std::string map_case(Mapping mapping, std::string_view text) {
  const UCaseMap* map = root_case_map();
  const std::int32_t length = length_of(text);
  if (map == nullptr) return std::string(text);
  std::string out(static_cast<std::size_t>(length), '\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t written = mapping(map, out.data(), length, text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(written));
    status = U_ZERO_ERROR;
    written = mapping(map, out.data(), written, text.data(), length, &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  const std::uint8_t* s = bytes_of(text);
  const std::int32_t length = length_of(text);
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string utf8_lossy_prefix(std::string_view bytes, std::size_t max_chars) {
  const std::uint8_t* s = bytes_of(bytes);
  const std::int32_t length = length_of(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::int32_t pos = 0;
  for (std::size_t chars = 0; chars < max_chars && pos < length; ++chars) {
    const std::int32_t start = pos;
    UChar32 c = 0;
    // U8_NEXT steps over a whole maximal invalid subsequence at once.
    U8_NEXT(s, pos, length, c);
    if (c < 0) {
      out.append(kReplacement);
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)));
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) { return utf8_lossy_prefix(bytes, bytes.size()); }

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string lower_unicode(std::string_view text) { return map_case(&ucasemap_utf8ToLower, text); }

std::string fold_unicode(std::string_view text) { return map_case(&ucasemap_utf8FoldCase, text); }

}  // namespace velm::text

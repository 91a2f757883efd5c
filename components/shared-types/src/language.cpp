/*
 * Writes and reads a language as its code string, and a language pair as an object with the keys
 * mine and theirs. The field writers write the key first and let the plain writers append the
 * value to the string that key() returns, so one piece of code serves both a whole text and a
 * nested member.
 */
#include "velm/shared-types/language.h"

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/language_pair.h"

namespace velm {

void write_language(std::string& out, Language language) {
  // Codes are lower-case letters: nothing to escape.
  auto code = language_code(language);
  out.push_back('"');
  out.append(code);
  out.push_back('"');
}

void write_language_field(json::ObjectWriter& object, std::string_view key, Language language) {
  write_language(object.key(key), language);
}

json::ReadResult<Language> deserialize_language(const boost::json::value& v) {
  return json::read_enum<Language>(v, kLanguageCodes);
}

void write_language_pair(std::string& out, LanguagePair pair) {
  json::ObjectWriter object(out);
  write_language_field(object, "mine", pair.mine);
  write_language_field(object, "theirs", pair.theirs);
  object.close();
}

void write_language_pair_field(json::ObjectWriter& object, LanguagePair pair) {
  write_language_pair(object.key("languages"), pair);
}

json::ReadResult<LanguagePair> deserialize_language_pair(const boost::json::value& v) {
  // The fields are read straight into this local pair, which is returned only when the whole
  // record was read.
  LanguagePair pair;
  auto status = json::read_record(v, "LanguagePair",
                                  {
                                      json::field<deserialize_language>("mine", pair.mine),
                                      json::field<deserialize_language>("theirs", pair.theirs),
                                  });
  if (!status) return std::unexpected(std::move(status.error()));
  return pair;
}

}  // namespace velm

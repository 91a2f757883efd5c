// The meeting upload's bodies and the readers of the backend's meeting
// replies.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <cstdlib>
#include <filesystem>

#include "meeting_upload.h"

namespace velm::account {
namespace {

TEST(MeetingBodies, TimestampsAppKeysAndZoneNames) {
  // Trailing zeros of the fraction are dropped: 500 ms is written .5 and 10 ms .01, while a whole
  // second has no fraction. The last two rows sit on either side of the end of year 9999; a time
  // past it has no four-digit year and gives an empty string.
  const struct {
    std::uint64_t ms;
    std::string_view text;
  } stamps[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000'500, "2023-11-14T22:13:20.5Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {1'700'000'000'010, "2023-11-14T22:13:20.01Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, ""},
  };
  for (const auto& c : stamps) EXPECT_EQ(format_utc_timestamp(c.ms), c.text) << c.ms;

  // The key keeps ASCII letters and digits, lowered, and is cut at 32 characters: the 40-letter
  // name ends after its second "abcdef". A name with none of these characters gives an empty key.
  const struct {
    std::string_view name;
    std::string_view key;
  } apps[] = {
      {"Microsoft Teams", "microsoftteams"},
      {std::string_view("abcdefghijklmnopqrstuvwxyzabcdefghijklmn"), "abcdefghijklmnopqrstuvwxyzabcdef"},
      {"腾讯会议", ""},
      {"ZOOM.us 5", "zoomus5"},
  };
  for (const auto& c : apps) EXPECT_EQ(meeting_app_key(c.name), c.key) << c.name;

  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and not
  // a string literal.
  char pattern[] = "/tmp/velm-zone-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  // The zone is read from the text of the link, after "zoneinfo/", without following it: the
  // relative target points beside the temporary directory and still gives a name. A space, an
  // overlong name, an empty name or a target outside zoneinfo gives none, so no malformed zone is
  // sent.
  const struct {
    std::string target;
    std::optional<std::string> zone;
  } links[] = {
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"../zoneinfo/Etc/GMT+5", "Etc/GMT+5"},
      {"/usr/share/zoneinfo/Bad Zone", std::nullopt},
      {"/usr/share/zoneinfo/" + std::string(65, 'a'), std::nullopt},
      {"/usr/share/zoneinfo/", std::nullopt},
      {"/etc/UTC", std::nullopt},
  };
  for (const auto& c : links) {
    const auto link = dir / "localtime";
    // Creating a symlink fails if the name is taken, so the link from the previous case goes
    // first. On the first pass there is nothing to remove, which is no error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(c.target, link);
    EXPECT_EQ(local_time_zone_name(link), c.zone) << c.target;
  }
  EXPECT_EQ(local_time_zone_name(dir / "absent"), std::nullopt);
  std::filesystem::remove_all(dir);
}

store::PendingSegment row(std::int64_t seq, StreamSide side, std::optional<store::Speaker> speaker,
                          std::string text = "x") {
  store::PendingSegment p;
  p.seq = seq;
  p.ver = 2;
  p.segment.stream = side;
  p.segment.speaker = std::move(speaker);
  p.segment.source_text = text;
  p.segment.target_text = "t";
  p.segment.start_ms = 500;
  p.segment.end_ms = 100;  // before the start: sent as the start
  return p;
}

TEST(MeetingBodies, HeaderAndBatchTakeTheirValuesAsTheBackendExpects) {
  SyncQueueItem item;
  // The title limit is 300 characters, not bytes: 299 letters and one emoji fit, and the second
  // emoji is dropped whole. Cutting by bytes could split an emoji and leave invalid UTF-8.
  item.meeting.title = std::string(299, 'a') + "\U0001F600\U0001F600";
  item.meeting.app_name = "Zoom";
  item.meeting.started_at = -5;  // reads as 0
  item.meeting.duration_ms = 42;
  // The order matters: the first language is sent as myLanguage and the second as meetingLanguage.
  item.languages = {Language::ja, Language::de};
  std::vector<store::Segment> segments;
  // Five segments yield three speakers. A speaker without a key gets its side's name, "them", and
  // the segment without any speaker falls on the same key, so it adds nothing. The key p1 appears
  // twice and keeps its first name, "First", and the last row adds "me" with an empty name.
  for (const auto& r : {row(0, StreamSide::them, store::Speaker{"", "Nameless"}),
                        row(1, StreamSide::them, store::Speaker{"p1", "First"}),
                        row(2, StreamSide::them, store::Speaker{"p1", "Renamed"}),
                        row(3, StreamSide::them, std::nullopt), row(4, StreamSide::me, std::nullopt)}) {
    segments.push_back(r.segment);
  }
  const std::string speakers =
      R"([{"key":"them","name":"Nameless","role":"them"},{"key":"p1","name":"First","role":"them"},{"key":"me","name":"","role":"me"}])";
  const std::string title = std::string(299, 'a') + "\U0001F600";
  // A final header without an end carries neither end nor duration.
  EXPECT_EQ(meeting_header_json(item, segments, true, std::nullopt),
            R"({"app":"zoom","durationMs":0,"endedAt":null,"meetingLanguage":"de","myLanguage":"ja","speakers":)" +
                speakers + R"(,"startedAt":"1970-01-01T00:00:00Z","timeZone":null,"title":")" + title + R"("})");
  // With an end set, the final header carries both the duration of 42 and the end time. The same
  // meeting sent as not final carries neither, so an upload in progress does not look finished.
  item.meeting.ended_at = 1000;
  // Matching both fields as one fragment relies on the writer putting keys in alphabetical order,
  // where durationMs comes directly before endedAt.
  EXPECT_NE(meeting_header_json(item, {}, true, "UTC").find(R"("durationMs":42,"endedAt":"1970-01-01T00:00:01Z")"),
            std::string::npos);
  EXPECT_NE(meeting_header_json(item, {}, false, "UTC").find(R"("durationMs":0,"endedAt":null)"), std::string::npos);
  EXPECT_NE(meeting_header_json(item, {}, false, "UTC").find(R"("speakers":[],)"), std::string::npos);

  // The original is cut from 4001 to 4000 characters, the polished text takes the place of the
  // plain translation "t", and the end of 100 is raised to the start of 500.
  std::vector<store::PendingSegment> rows{row(7, StreamSide::me, std::nullopt, std::string(4001, 'b'))};
  rows[0].segment.polished_target = "polished";
  EXPECT_EQ(segments_batch_json(rows), R"({"segments":[{"endMs":500,"original":")" + std::string(4000, 'b') +
                                           R"(","seq":7,"sourceLang":"","speaker":"me","startMs":500,"targetLang":"zh","translation":"polished","ver":2}]})");
}

TEST(MeetingReplies, SummaryAndHeaderReplies) {
  // State is the one member given here: unknown members are skipped, and a missing error or
  // summary reads as unset instead of failing.
  auto state_only = read_summary_reply(R"({"state":"running","extra":[1]})");
  ASSERT_TRUE(state_only);
  EXPECT_EQ(state_only->state, "running");
  EXPECT_FALSE(state_only->error);
  EXPECT_FALSE(state_only->summary);
  // White space after the object is allowed, unlike other trailing text. The summary is kept as a
  // JSON value, so its inner shape is not checked at this point.
  auto full = read_summary_reply(R"({"state":"failed","error":"no_transcript","summary":{"a":1}} )");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->error, "no_transcript");
  ASSERT_TRUE(full->summary);
  EXPECT_TRUE(full->summary->is_object());

  // Success and state are separate results. A null or absent summary is a good reply with no
  // state, whereas a summary without a state, a state of the wrong type, a duplicate key, trailing
  // text or an empty body fails the read.
  const struct {
    std::string_view body;
    bool ok;
    std::optional<std::string> state;
  } headers[] = {
      {R"({"summary":{"state":"pending"}})", true, "pending"},
      {R"({"summary":null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"({"summary":{"error":null}})", false, std::nullopt},
      {R"({"summary":null,"summary":null})", false, std::nullopt},
      {R"({"summary":{"state":1}})", false, std::nullopt},
      {R"({} x)", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : headers) {
    auto read = read_header_reply(c.body);
    EXPECT_EQ(read.has_value(), c.ok) << c.body;
    if (read) {
      EXPECT_EQ(*read, c.state) << c.body;
    }
  }
  EXPECT_TRUE(read_any_json("[1]"));
  EXPECT_FALSE(read_any_json(""));  // a 204 without a body is no success
  EXPECT_EQ(summary_update_from_reply(*state_only).state, "running");
}

}  // namespace
}  // namespace velm::account

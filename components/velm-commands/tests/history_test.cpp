// History and glossary commands through the dispatcher on a real database
// file.
#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>
#include <fstream>

#include "../src/export.h"
#include "../src/glossary_csv.h"
#include "harness.h"
#include "velm/shared-types/json_write.h"
#include "velm/velm-store/meetings.h"

namespace velm::commands::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the history, glossary and export commands through the dispatcher against a real database
// and compares the JSON answers as text. The fixture writes meetings straight into the store, so
// no session has to run for them; `meeting` must come before `recap`, which only updates an
// existing row. The `Export` fixture adds a temporary home folder on top, so that exported files
// land where a test can read them. The CSV splitter, the file writer and the file-name rule are
// also called directly, for edge cases that are awkward to reach through a request.
class History : public Harness {
 protected:
  // An ended meeting with `lines` final "them" lines 1 s apart and one "me" line.
  void meeting(const std::string& id, const std::string& title, std::int64_t started, int lines = 2) {
    store::LiveMeeting row;
    row.id = id;
    row.title = title;
    row.app_name = "Zoom";
    row.started_at = started;
    // The pair is mine, then theirs, and comes back in the summaries as "mine":"zh","theirs":"en".
    row.languages = {Language::zh, Language::en};
    ASSERT_TRUE(store::insert_live_meeting(*store_, row));
    for (int i = 0; i < lines; ++i) {
      store::Segment s;
      s.id = "them-" + std::to_string(i);
      s.speaker = store::Speaker{"spk-1", "Daniel"};
      s.source_lang = Language::en;
      s.source_text = "line " + std::to_string(i);
      s.target_text = "第" + std::to_string(i) + "行";
      s.stability = Stability::final;
      s.start_ms = static_cast<std::uint64_t>(i) * 1000 + 65'000;
      ASSERT_TRUE(store::upsert_segment(*store_, id, s));
    }
    // Stored last although it starts first, at 3,000 ms, so a test can tell storage order from
    // time order.
    store::Segment mine;
    mine.id = "me-0";
    mine.stream = StreamSide::me;
    mine.source_text = "好的";
    mine.target_text = "OK";
    // Differs from `target_text`, so a test can see which of the two a search or an export uses.
    mine.polished_target = "Okay";
    mine.stability = Stability::final;
    mine.start_ms = 3000;
    ASSERT_TRUE(store::upsert_segment(*store_, id, mine));
    // The 2 is the speaker count the summaries report, whatever `lines` is; 125,000 ms is the
    // duration, which the export prints as 2 minutes.
    ASSERT_TRUE(store::end_meeting(*store_, id, 125'000, 2, started + 125'000));
  }
  // The JSON is pasted between single quotes in the statement, so it must not contain one. An id
  // without a row would change nothing and raise no error.
  void recap(const std::string& id, const std::string& json) {
    sql("UPDATE meetings SET recap = '" + json + "' WHERE id = '" + id + "'");
  }
};

TEST_F(History, ListAndSearchWithPagingAndLikeCharacters) {
  meeting("m1", "Budget 50%", 1'000);
  meeting("m2", "Budget 500", 2'000);
  meeting("m3", "Plan_A", 3'000);
  // Newest start comes first, and `total` counts the three matches rather than the two rows on
  // this page.
  EXPECT_EQ(ok("list_meetings", R"({"request":{"limit":2,"offset":0}})"),
            R"({"items":[{"id":"m3","title":"Plan_A","appName":"Zoom","startedAtUnixMs":3000,"durationMs":125000,)"
            R"("languages":{"mine":"zh","theirs":"en"},"speakerCount":2,"headline":null,"summaryState":"none","saved":true},)"
            R"({"id":"m2","title":"Budget 500","appName":"Zoom","startedAtUnixMs":2000,"durationMs":125000,)"
            R"("languages":{"mine":"zh","theirs":"en"},"speakerCount":2,"headline":null,"summaryState":"none","saved":true}],"total":3})");
  // The percent sign is matched literally. As a LIKE wildcard, "50%" would also find "Budget 500"
  // and the total would be 2.
  EXPECT_THAT(ok("list_meetings", R"({"request":{"limit":10,"offset":0,"search":"50%"}})"),
              HasSubstr(R"("id":"m1")"));
  EXPECT_THAT(ok("list_meetings", R"({"request":{"limit":10,"offset":0,"search":"50%"}})"), HasSubstr(R"("total":1})"));
  // "Plan_A" contains "n_A" as written, so escaping the underscore must not stop it from being
  // found.
  EXPECT_THAT(ok("list_meetings", R"({"request":{"limit":10,"offset":0,"search":"n_A"}})"), HasSubstr(R"("total":1})"));
  EXPECT_THAT(ok("list_meetings", R"({"request":{"limit":10,"offset":0,"search":"a_a"}})"), HasSubstr(R"("total":0})"));
  // A search of spaces alone counts as no search. An offset past the end gives no rows but leaves
  // the total at 3.
  EXPECT_EQ(ok("list_meetings", R"({"request":{"limit":10,"offset":5,"search":"  "}})"), R"({"items":[],"total":3})");
  // A limit that is not a whole number of at least 0 fails while the arguments are read, so the
  // answer is a plain string and not an object with a code.
  EXPECT_THAT(rejected("list_meetings", R"({"request":{"limit":-1,"offset":0}})"), StartsWith("\"invalid args `request`"));
  EXPECT_THAT(rejected("list_meetings", R"({"request":{"limit":2.5,"offset":0}})"), StartsWith("\"invalid args `request`"));
}

TEST_F(History, DetailAndTranscriptPagesOfALongMeeting) {
  // 3,000 "them" lines and the one "me" line make the 3,001 segments expected below.
  meeting("big", "All hands", 5'000, 3000);
  // The padded bullet is trimmed for the headline but kept as it is in the recap. The owner and
  // due date left out here come back as null.
  recap("big", R"({"bullets":["  Ship it  "],"actionItems":[{"text":"Write notes","done":false}]})");
  const std::string detail = ok("get_meeting", R"({"id":"big"})");
  EXPECT_THAT(detail, StartsWith(R"({"summary":{"id":"big","title":"All hands")"));
  EXPECT_THAT(detail, HasSubstr(R"("headline":"Ship it")"));
  EXPECT_THAT(detail, HasSubstr(R"("recap":{"bullets":["  Ship it  "],"actionItems":[{"owner":null,"text":"Write notes","due":null,"done":false}]})"));
  // Speakers are listed once per key, so the 3,000 lines of spk-1 give a single entry.
  EXPECT_THAT(detail, HasSubstr(R"("speakers":[{"key":"me","label":null,"me":true},{"key":"spk-1","label":"Daniel","me":false}],"segmentCount":3001,"aiSummary":null)"));
  EXPECT_THAT(detail, HasSubstr(R"("summaryStatus":{"state":"none","error":null,"synced":false,"offline":false,"otherAccount":false,"uploading":false}})"));
  EXPECT_EQ(rejected("get_meeting", R"({"id":"nope"})"), R"({"code":"not_found","message":"not found: meeting nope"})");
  EXPECT_THAT(rejected("get_meeting", R"({"id":5})"), StartsWith("\"invalid args `id` for command `get_meeting`"));

  // The page is in time order: the "me" line at 3,000 ms takes position 0, so them-N sits at
  // position N + 1 and offset 2990 starts with them-2989. Only 11 rows are left there, fewer than
  // the limit.
  const std::string page = ok("list_meeting_segments", R"({"request":{"meetingId":"big","limit":500,"offset":2990}})");
  EXPECT_THAT(page, HasSubstr(R"("total":3001})"));
  EXPECT_THAT(page, StartsWith(R"({"items":[{"id":"them-2989")"));
  // The total follows the filter (1, not 3,001), even with a limit of 0.
  EXPECT_THAT(ok("list_meeting_segments", R"({"request":{"meetingId":"big","limit":0,"offset":0,"speaker":"me"}})"),
              HasSubstr(R"("total":1})"));
  // "Okay" stands only in the polished text, so the search has to look there as well as in the
  // plain translation.
  EXPECT_THAT(ok("list_meeting_segments", R"({"request":{"meetingId":"big","limit":0,"offset":0,"search":"Okay"}})"),
              HasSubstr(R"("total":1})"));
}

TEST_F(History, DeletionAndTheRecordedMeeting) {
  meeting("m1", "One", 1'000);
  EXPECT_EQ(ok("delete_meeting", R"({"id":"m1"})"), "null");
  // Deleting is not idempotent: a second request for the same id is an error.
  EXPECT_EQ(rejected("delete_meeting", R"({"id":"m1"})"), R"({"code":"not_found","message":"not found: meeting m1"})");
  // The meeting a running session records stays until the session ends.
  ok("start_session", start_args());
  // The engine makes up the id of a live meeting, so the test reads it from the row whose status
  // is still "live".
  std::string live_id;
  {
    // The inner block drops the statement and the connection before the next command needs the
    // store.
    auto connection = store_->lock();
    auto select = connection->prepare("SELECT id FROM meetings WHERE status = 'live'");
    ASSERT_TRUE(select && *select->next());
    live_id = select->text(0);
  }
  EXPECT_EQ(rejected("delete_meeting", R"({"id":")" + live_id + R"("})"),
            R"({"code":"invalid_argument","message":"invalid input: meeting )" + live_id +
                R"( is being recorded; stop the session first"})");
}

TEST_F(History, ActionItemsListedAndTicked) {
  meeting("m1", "One", 1'000);
  meeting("m2", "Two", 2'000);
  recap("m1", R"({"bullets":[],"actionItems":[{"text":"a","done":true},{"text":"b","owner":"Ann","due":"Fri","done":false}]})");
  recap("m2", R"({"bullets":[],"actionItems":[{"text":"c","done":false}]})");
  // The newer meeting comes first. `index` is the position in the whole recap, not among the open
  // items: "b" keeps index 1 because the finished "a" holds index 0.
  EXPECT_EQ(ok("list_open_action_items", R"({"limit":4})"),
            R"([{"meetingId":"m2","meetingTitle":"Two","meetingStartedAtUnixMs":2000,"index":0,"item":{"owner":null,"text":"c","due":null,"done":false}},)"
            R"({"meetingId":"m1","meetingTitle":"One","meetingStartedAtUnixMs":1000,"index":1,"item":{"owner":"Ann","text":"b","due":"Fri","done":false}}])");
  // Takes the index exactly as listed above. It was the last open item of m1, so the meeting then
  // drops out of the list.
  EXPECT_EQ(ok("set_action_item_done", R"({"request":{"meetingId":"m1","index":1,"done":true}})"), "null");
  EXPECT_THAT(ok("list_open_action_items", R"({"limit":4})"), ::testing::Not(HasSubstr(R"("m1")")));
  EXPECT_EQ(rejected("set_action_item_done", R"({"request":{"meetingId":"m1","index":7,"done":true}})"),
            R"({"code":"invalid_argument","message":"invalid input: action item 7 out of range"})");
  // The lookup is for a recap, so the message names the recap rather than the meeting.
  EXPECT_EQ(rejected("set_action_item_done", R"({"request":{"meetingId":"zz","index":0,"done":true}})"),
            R"({"code":"not_found","message":"not found: recap of meeting zz"})");
}

TEST_F(History, GlossaryEditListDeleteAndConflicts) {
  // A null id creates a term, and the spaces around the source are trimmed before it is stored.
  const std::string saved = ok("upsert_glossary_term",
                               R"({"request":{"id":null,"source":" Kubernetes ","target":"K8s","mode":"translate","scope":"team","sourceLang":"en","targetLang":"zh"}})");
  EXPECT_THAT(saved, HasSubstr(R"("source":"Kubernetes","target":"K8s","mode":"translate","scope":"team","sourceLang":"en","targetLang":"zh","hitCount":0,"lastHitUnixMs":null)"));
  // The id and the target may be left out altogether.
  ok("upsert_glossary_term", R"({"request":{"source":"apple","mode":"keepOriginal","scope":"team","sourceLang":"en","targetLang":"zh"}})");
  const std::string listed = ok("list_glossary", R"({"request":{}})");
  // By byte value "K" (0x4B) would sort before "a" (0x61); ignoring case, "apple" comes first.
  EXPECT_LT(listed.find("\"apple\""), listed.find("\"Kubernetes\""));  // NOCASE order
  // The unique rule ignores ASCII case.
  EXPECT_THAT(rejected("upsert_glossary_term",
                       R"({"request":{"source":"KUBERNETES","target":"x","mode":"translate","scope":"team","sourceLang":"en","targetLang":"zh"}})"),
              StartsWith(R"({"code":"store.io","message":"sqlite: )"));
  // Blank after trimming. This is refused as an invalid argument, not as a store error like the
  // duplicate above.
  EXPECT_EQ(rejected("upsert_glossary_term",
                     R"({"request":{"source":"  ","mode":"keepOriginal","scope":"team","sourceLang":"en","targetLang":"zh"}})"),
            R"({"code":"invalid_argument","message":"invalid input: glossary source is empty"})");
  // The reply opens with {"id":" which is 7 characters, so the id runs from position 7 to the next
  // quote. This relies on `id` being the first key.
  const std::string id = saved.substr(7, saved.find('"', 7) - 7);
  EXPECT_EQ(ok("delete_glossary_term", R"({"id":")" + id + R"("})"), "null");
  EXPECT_THAT(rejected("delete_glossary_term", R"({"id":")" + id + R"("})"), StartsWith(R"({"code":"not_found")"));
  EXPECT_THAT(ok("list_glossary", R"({"request":{"search":"kube"}})"), "[]");
}

TEST_F(History, CsvImportRowsQuotesLineEndsAndByteOrderMark) {
  // One row for each case: a header behind a byte order mark, an empty line, quoted commas and
  // doubled quotes, two rows without a source, a translate row without a target, a keep row with
  // one, and a line break inside quotes.
  const std::string csv =
      "\xEF\xBB\xBF" "Source,Target,Mode,Scope\r\n"
      "\r\n"
      "\"Acme, Inc.\",\"艾克米\"\"公司\"\"\"\r\n"
      "  ,ignored\n"
      ",,,\n"
      "Foo,,translate,TEAM\n"
      "Bar,baz,keep,我的\n"
      "\"multi\nline\",x";
  std::string args = R"({"request":{"csv":)";
  // The CSV holds quotes and line breaks, which a JSON string may only carry escaped.
  json::append_string(args, csv);
  args += R"(,"sourceLang":"en","targetLang":"zh","scope":"personal"}})";
  // Four terms: Acme, Foo, Bar and the two-line source. The header and the rows without a source
  // are not counted as skipped either.
  EXPECT_EQ(ok("import_glossary_csv", args), R"({"imported":4,"skipped":0})");
  const std::string listed = ok("list_glossary", R"({"request":{}})");
  // Each doubled quote inside the quoted field becomes one. The row has no mode or scope, so it
  // gets translate, because a target is present, and the scope of the request.
  EXPECT_THAT(listed, HasSubstr(R"("source":"Acme, Inc.","target":"艾克米\"公司\"","mode":"translate","scope":"personal")"));
  // With no target to translate to, the row's own "translate" gives way to keepOriginal. "TEAM" is
  // read without regard to case.
  EXPECT_THAT(listed, HasSubstr(R"("source":"Foo","target":null,"mode":"keepOriginal","scope":"team")"));
  // The keep mode drops the target "baz" that the row carried.
  EXPECT_THAT(listed, HasSubstr(R"("source":"Bar","target":null,"mode":"keepOriginal","scope":"personal")"));
  EXPECT_THAT(listed, HasSubstr(R"("source":"multi\nline")"));
  EXPECT_THAT(listed, ::testing::Not(HasSubstr("Source")));
  // A second import updates the matching terms instead of colliding.
  EXPECT_EQ(ok("import_glossary_csv", R"({"request":{"csv":"foo,bar,,team","sourceLang":"en","targetLang":"zh","scope":"personal"}})"),
            R"({"imported":1,"skipped":0})");
  // "foo" found the stored "Foo" despite the case, and the row's spelling replaced it. The empty
  // mode became translate because this row has a target.
  EXPECT_THAT(ok("list_glossary", R"({"request":{"scope":"team"}})"), HasSubstr(R"("source":"foo","target":"bar","mode":"translate")"));
}

TEST(GlossaryCsv, SplitsByTheGrammar) {
  using Rows = std::vector<std::vector<std::string>>;
  // CR LF ends a row once, and the last row counts without a line end.
  EXPECT_EQ(split_glossary_csv("a,b\r\nc"), (Rows{{"a", "b"}, {"c"}}));
  // A lone CR is dropped and does not end a row.
  EXPECT_EQ(split_glossary_csv("a\rb\r"), (Rows{{"ab"}}));
  // A quote in the middle of a field also starts quoting, so the comma between the two quotes is
  // text.
  EXPECT_EQ(split_glossary_csv("x\"y,z\"w\n"), (Rows{{"xy,zw"}}));
  // A quote that is never closed runs to the end of the text instead of failing.
  EXPECT_EQ(split_glossary_csv("\"\",\"open"), (Rows{{"", "open"}}));
  // The literal is split before "a" because "a" is a hex digit and would otherwise be read as part
  // of the \xBF escape.
  EXPECT_EQ(split_glossary_csv("\xEF\xBB\xBF\xEF\xBB\xBF" "a"), (Rows{{"\xEF\xBB\xBF" "a"}}));  // only one mark goes
  EXPECT_EQ(split_glossary_csv(""), Rows{});
}

// Points HOME into the test's temporary folder, so exports cannot land in the real Downloads
// folder. The environment belongs to the whole process, so an earlier value is put back
// afterwards.
class Export : public History {
 protected:
  void SetUp() override {
    // Comes first because `folder_` is used on the next line.
    History::SetUp();
    home_ = folder_ / "home";
    std::filesystem::create_directories(home_);
    const char* old = std::getenv("HOME");
    // Copied into a string, since the pointer from `getenv` may not outlive the `setenv` below.
    old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    History::TearDown();
  }
  // Binary mode keeps the bytes as written. A missing file reads as an empty string and so fails
  // the comparison.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(Export, MarkdownByteForByteAndItsFileNames) {
  meeting("m1", "Q3: plan/review?", 1'000);
  recap("m1", R"({"bullets":["Ship"],"actionItems":[{"text":"Notes","owner":"Ann","due":"Fri","done":true},{"text":"Mail","done":false}]})");
  const std::string args = R"({"request":{"id":"m1","format":"markdown"}})";
  EXPECT_EQ(ok("export_meeting", args), "null");
  // The colon, slash and question mark cannot stay in the file name: they become spaces, runs of
  // spaces shrink to one and the end is trimmed.
  const std::filesystem::path first = home_ / "Downloads" / "Q3 plan review.md";
  // The heading keeps the title unchanged. Owner and due date appear only where the item has them,
  // and the "me" line shows the polished "Okay" rather than "OK".
  EXPECT_EQ(read(first),
            "# Q3: plan/review?\n\n"
            "- Zoom · 2 分钟 · zh ⇄ en\n\n"
            "## 摘要\n\n"
            "- Ship\n\n"
            "## 待办\n\n"
            "- [x] **Ann**：Notes（Fri）\n"
            "- [ ] Mail\n\n"
            "## 完整记录\n\n"
            "**01:05 Daniel**  \nline 0  \n第0行\n\n"
            "**01:06 Daniel**  \nline 1  \n第1行\n\n"
            "**00:03 我**  \n好的  \nOkay\n\n");  // storage order, not time order
  // A second export must not overwrite the first, so it takes the next free name.
  EXPECT_EQ(ok("export_meeting", args), "null");
  EXPECT_TRUE(std::filesystem::exists(home_ / "Downloads" / "Q3 plan review (2).md"));
  EXPECT_EQ(rejected("export_meeting", R"({"request":{"id":"m1","format":"docx"}})"),
            R"({"code":"invalid_argument","message":"only Markdown export is available"})");
  EXPECT_EQ(rejected("export_meeting", R"({"request":{"id":"zz","format":"markdown"}})"),
            R"({"code":"not_found","message":"not found: meeting zz"})");
}

// A write that fails part way (the file-size limit here) removes its file,
// so the next export takes the plain name again rather than "(2)".
TEST(ExportFile, FailedWriteLeavesNoFile) {
  // The process id keeps test runs going on at the same time apart.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velm-export-" + std::to_string(::getpid()));
  // A file left under this name would push the writer on to "(2)". The folder is not created again
  // here: the writer does that.
  std::filesystem::remove_all(folder);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit changes. The hard limit stays, so the old value can be set again without
  // privileges.
  rlimit tiny = old;
  tiny.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  // 64 bytes against a limit of 8, so the write stops part way. With SIGXFSZ ignored this is an
  // ordinary write error; the signal's default action would end the process. The limit is lifted
  // again before anything else writes to a file.
  auto failed = write_export_file(folder, "big", std::string(64, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(failed.has_value());
  EXPECT_FALSE(std::filesystem::exists(folder / "big.md"));
  // Only a writer that removed its partial file gets the plain name here.
  auto written = write_export_file(folder, "big", "small");
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, folder / "big.md");
  std::filesystem::remove_all(folder);
}

TEST_F(Export, UserDirsNameTheFolder) {
  std::filesystem::create_directories(home_ / ".config");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // export reads it. The $HOME inside the value has to be expanded.
  std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  meeting("m1", "One", 1'000);
  EXPECT_EQ(ok("export_meeting", R"({"request":{"id":"m1","format":"markdown"}})"), "null");
  EXPECT_TRUE(std::filesystem::exists(home_ / "Telechargements" / "One.md"));
  // Dots and spaces go at both ends, and the space, tab, space in the middle become one space.
  EXPECT_EQ(export_file_stem(" ..a \t b.. "), "a b");
  // Nothing is left after trimming, so a fixed name stands in.
  EXPECT_EQ(export_file_stem("..."), "meeting");
  // 131 characters are cut to 120.
  EXPECT_EQ(export_file_stem(std::string(130, 'x') + "."), std::string(120, 'x'));
}

}  // namespace
}  // namespace velm::commands::testing

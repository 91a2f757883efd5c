// The polish task against the loopback chat-completions server over the
// real HTTP client, and the choice of its endpoint.
#include "polish.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "chat_server.h"
#include "live_segments.h"
#include "velm/shared-types/log.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::engine {
namespace {

using namespace std::chrono_literals;
using llm::loopback::ChatServer;
using llm::loopback::Reply;

// Serves credentials from a map that each test fills. A provider missing from the map has no
// credentials at all, which differs from one whose key is present but blank.
class FakeCredentials final : public ProviderCredentialSource {
 public:
  std::map<ProviderKind, providers::ProviderCredentials> maps;

  std::optional<providers::ProviderCredentials> credentials(ProviderKind kind) override {
    auto it = maps.find(kind);
    if (it == maps.end()) return std::nullopt;
    return it->second;
  }
  // Always refuses, so the maps stay as the test set them.
  std::expected<void, std::string> save(ProviderKind, std::string_view, std::string_view) override {
    return std::unexpected("read only");
  }
};

// Checks which provider's chat endpoint is picked for polishing, from the region, the stored
// credentials and an optional model name, and when none is picked.
TEST(ChoosePolishClient, RegionVendorAndOverrides) {
  auto http = net::make_curl_http_client();
  using Maps = std::map<ProviderKind, providers::ProviderCredentials>;
  struct Expected {
    llm::LlmVendor vendor;
    std::string base_url;
    std::string model;
    std::string key;
  };
  struct Case {
    std::string name;
    Region region;
    Maps maps;
    std::optional<std::string> model_override;
    // Empty when no client may come out.
    std::optional<Expected> expected;
  };
  const std::string openai_base = "https://api.openai.com/v1";
  const std::string mainland = "https://dashscope.aliyuncs.com/compatible-mode/v1";
  const std::string intl = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
  const std::string gemini_base = "https://generativelanguage.googleapis.com/v1beta/openai";
  // China tries qwen before openai; global tries openai, then gemini, then qwen, and either falls
  // back to what is there. With region auto, complete seed credentials next to an openai entry
  // without a key lead to the china order, while an openai key leads to the global one. The first
  // entry with an apiKey field decides: if that key is blank, no client results, even with a good
  // gemini key behind it. The qwen region must be exactly "intl"; "INTL" means mainland. A custom
  // base URL is kept as written, trailing slash included.
  const Case cases[] = {
      {"china with only openai", Region::china, Maps{{ProviderKind::openai, {{"apiKey", "sk-o"}}}}, std::nullopt,
       Expected{llm::vendor::OpenAI{}, openai_base, "gpt-6-luna", "sk-o"}},
      {"global with only qwen", Region::global, Maps{{ProviderKind::qwen, {{"apiKey", "sk-q"}}}}, std::nullopt,
       Expected{llm::vendor::DashScope{llm::DashScopeRegion::mainland}, mainland, "qwen3.7-flash", "sk-q"}},
      {"qwen intl", Region::global, Maps{{ProviderKind::qwen, {{"apiKey", "sk-q"}, {"region", "intl"}}}},
       std::nullopt,
       Expected{llm::vendor::DashScope{llm::DashScopeRegion::international}, intl, "qwen3.7-flash", "sk-q"}},
      {"qwen other region", Region::global, Maps{{ProviderKind::qwen, {{"apiKey", "sk-q"}, {"region", "INTL"}}}},
       std::nullopt, Expected{llm::vendor::DashScope{llm::DashScopeRegion::mainland}, mainland, "qwen3.7-flash", "sk-q"}},
      {"global order", Region::global,
       Maps{{ProviderKind::qwen, {{"apiKey", "sk-q"}}}, {ProviderKind::gemini, {{"apiKey", "sk-g"}}}}, std::nullopt,
       Expected{llm::vendor::Gemini{}, gemini_base, "gemini-3.5-flash", "sk-g"}},
      {"china order", Region::china,
       Maps{{ProviderKind::openai, {{"apiKey", "sk-o"}}}, {ProviderKind::qwen, {{"apiKey", "sk-q"}}}}, std::nullopt,
       Expected{llm::vendor::DashScope{llm::DashScopeRegion::mainland}, mainland, "qwen3.7-flash", "sk-q"}},
      {"auto with seed is china", Region::auto_,
       Maps{{ProviderKind::seed, {{"appId", "a"}, {"accessToken", "t"}}},
            {ProviderKind::qwen, {{"apiKey", "sk-q"}}},
            {ProviderKind::openai, {{"baseUrl", "https://o.example/v1"}}}},
       std::nullopt, Expected{llm::vendor::DashScope{llm::DashScopeRegion::mainland}, mainland, "qwen3.7-flash", "sk-q"}},
      {"auto with openai is global", Region::auto_,
       Maps{{ProviderKind::seed, {{"apiKey", "s"}}},
            {ProviderKind::qwen, {{"apiKey", "sk-q"}}},
            {ProviderKind::openai, {{"apiKey", "sk-o"}, {"baseUrl", "https://proxy.example/openai/"}}}},
       "my-model", Expected{llm::vendor::OpenAI{}, "https://proxy.example/openai/", "my-model", "sk-o"}},
      {"empty model override is ignored", Region::global, Maps{{ProviderKind::gemini, {{"apiKey", "sk-g"}}}},
       std::string(), Expected{llm::vendor::Gemini{}, gemini_base, "gemini-3.5-flash", "sk-g"}},
      {"managed account keys", Region::auto_, Maps{{ProviderKind::qwen, {{"managed", "1"}}}}, std::nullopt,
       std::nullopt},
      {"no credentials", Region::global, Maps{}, std::nullopt, std::nullopt},
      {"blank key", Region::global, Maps{{ProviderKind::openai, {{"apiKey", "   "}}}}, std::nullopt, std::nullopt},
      {"blank first key hides a later one", Region::global,
       Maps{{ProviderKind::openai, {{"apiKey", ""}}}, {ProviderKind::gemini, {{"apiKey", "sk-g"}}}}, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakeCredentials credentials;
    credentials.maps = c.maps;
    Settings settings;
    settings.region = c.region;
    settings.polish_enabled = true;
    auto client = choose_polish_client(settings, credentials, c.model_override, http);
    // An assertion, because the lines below dereference both optionals; after it, one check on the
    // client covers both.
    ASSERT_EQ(client.has_value(), c.expected.has_value()) << c.name;
    if (!client) continue;
    EXPECT_EQ(client->config().vendor, c.expected->vendor) << c.name;
    EXPECT_EQ(client->config().base_url, c.expected->base_url) << c.name;
    EXPECT_EQ(client->config().model, c.expected->model) << c.name;
    EXPECT_EQ(client->config().api_key, c.expected->key) << c.name;
    // Compares the pointers: the client must share the HTTP client it was given, not make its own.
    EXPECT_EQ(client->config().http, http) << c.name;
  }

  // The same good key yields nothing when polishing is off, or when it is on but there is no HTTP
  // client.
  FakeCredentials credentials;
  credentials.maps[ProviderKind::openai] = {{"apiKey", "sk-o"}};
  Settings off;
  off.polish_enabled = false;
  EXPECT_FALSE(choose_polish_client(off, credentials, std::nullopt, http));
  Settings on;
  on.polish_enabled = true;
  EXPECT_FALSE(choose_polish_client(on, credentials, std::nullopt, nullptr));
}

// Records the events; the test waits for the segment events it expects.
class Sink final : public EngineSink {
 public:
  // Runs on the task's threads while the test waits on its own, hence the lock. Events other than
  // segments are dropped.
  void emit(EngineEvent event) override {
    std::lock_guard lock(mutex_);
    if (auto* segment = std::get_if<store::Segment>(&event)) segments_.push_back(*segment);
    changed_.notify_all();
  }
  // The segment events so far, once there are at least `count` (or after
  // a real-time limit).
  std::vector<store::Segment> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // The condition is checked before any waiting, so a limit of zero just reads the current
    // state. After a timeout the list is shorter than asked for, which is why callers check its
    // size.
    changed_.wait_for(lock, limit, [&] { return segments_.size() >= count; });
    return segments_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Never cleared, so callers wait for the running total and not for the number of new events.
  std::vector<store::Segment> segments_;
};

// The source language is always zh; the target language varies so that a test can include a term
// that does not apply to its session.
store::GlossaryTerm term(std::string id, std::string source, std::optional<std::string> target, Language target_lang,
                         store::GlossaryMode mode = store::GlossaryMode::translate) {
  store::GlossaryTerm t;
  t.id = std::move(id);
  t.source = std::move(source);
  t.target = std::move(target);
  t.mode = mode;
  t.source_lang = Language::zh;
  t.target_lang = target_lang;
  return t;
}

// Runs the real task on a real runtime against the loopback server. Tests close lines in the
// shared table, offer their ids as jobs, and watch three outputs: events at the sink, copies at
// the recorder and the entries in the table. Time is real here, so waiting is done on events and
// requests, not by advancing a clock.
class PolishTaskTest : public ::testing::Test {
 protected:
  PolishTaskTest() {
    auto log = velm::log::logger("velm_engine::polish");
    // The logger is looked up by name and outlives the fixture, so the capturing sink is added
    // here and taken out again in the destructor; otherwise sinks would pile up from test to test.
    log->sinks().push_back(log_lines_);
    auto [tx, rx] = runtime::unbounded_channel<store::Segment>();
    segments_->lock()->set_recorder(std::move(tx));
    recorded_ = std::move(rx);
  }
  ~PolishTaskTest() override {
    auto log = velm::log::logger("velm_engine::polish");
    std::erase(log->sinks(), log_lines_);
  }

  // Call before offering jobs, since it creates the queue. The terms go to two places: the table,
  // and the glossary handed to the task. The table is served first because the second line moves
  // the list away.
  void start(std::vector<store::GlossaryTerm> session_terms = {}) {
    segments_->lock()->set_terms(session_terms);
    glossary_->terms = std::move(session_terms);
    llm::LlmConfig config = llm::llm_endpoint_for(llm::vendor::OpenAI{}, "sk-polish", net::make_curl_http_client());
    // Points the OpenAI configuration at the loopback server, so the request format stays that of
    // the vendor but nothing leaves the machine.
    config.base_url = server_.base_url();
    auto [tx, rx] = runtime::channel<PolishJob>(kPolishQueueCapacity);
    jobs_ = std::move(tx);
    task_ = runtime_->spawn(polish_task(*llm::LlmClient::create(config), std::move(rx), segments_, glossary_, sink_,
                                        stop_));
  }

  // A closed line of `side`; returns its id.
  std::string close(StreamSide side, const std::string& item, const std::string& source, const std::string& target) {
    // One lock covers all three calls, so the task never sees a half-built line. The source is
    // marked zh and the target is en; if they were equal, the table would drop the translation.
    auto table = segments_->lock();
    table->update_source_text(side, item, source, std::nullopt, Language::zh, Language::en);
    table->update_target_text(side, item, target, std::nullopt, Language::en);
    return table->close_segment(side, item, Language::en).id;
  }

  // Does not wait for room: a full queue is a test failure. The assertion leaves just this helper,
  // not the test that called it.
  void offer(const std::string& id, StreamSide side = StreamSide::them) {
    ASSERT_TRUE(jobs_.try_send(PolishJob{id, side}));
  }

  // Takes what is there without waiting. Tests also call it right after closing lines, to discard
  // the copies those closes produced, so that what comes later is the task's work.
  std::vector<store::Segment> drain_recorder() {
    std::vector<store::Segment> out;
    while (auto s = recorded_.try_recv()) out.push_back(std::move(*s));
    return out;
  }

  // Returns a copy made while the lock is held. The id must be that of a closed line, as the
  // pointer is not checked.
  store::Segment closed_entry(const std::string& id) { return *segments_->lock()->find_closed(id); }

  // Whether the task ends within `limit`: its end is awaited on the runtime
  // and handed to this thread.
  bool wait_finished(std::chrono::milliseconds limit = 2s) {
    std::promise<void> ended;
    std::future<void> seen = ended.get_future();
    // The handle and the promise are passed as parameters, not captured: a coroutine keeps its
    // parameters in its own frame, whereas the lambda object is gone at the end of this statement,
    // while the coroutine may still be waiting.
    runtime_->spawn([](runtime::JoinHandle task, std::promise<void> ended) -> runtime::Async<void> {
      co_await task.join();
      ended.set_value();
    }(task_, std::move(ended)));
    return seen.wait_for(limit) == std::future_status::ready;
  }

  std::string log_text() {
    std::string all;
    for (const auto& line : log_lines_->last_formatted()) all += line;
    return all;
  }

  // Returned by value because the parsed document is a temporary.
  static boost::json::array messages_of(const llm::loopback::ReceivedRequest& request) {
    return boost::json::parse(request.body).at("messages").as_array();
  }

  // Held by pointer so that a test can end the runtime early and time how long that takes.
  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>();
  SharedSegments segments_ = std::make_shared<Guarded<LiveSegments>>(runtime::system_clock(),
                                                                     std::vector<store::GlossaryTerm>{});
  std::shared_ptr<SessionGlossary> glossary_ = std::make_shared<SessionGlossary>();
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  runtime::CancellationToken stop_;
  runtime::Receiver<store::Segment> recorded_;
  runtime::Sender<PolishJob> jobs_;
  runtime::JoinHandle task_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_lines_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // Declared after the runtime: closed first, so that no blocking request
  // outlives the server when the runtime waits for its pool.
  ChatServer server_;
};

TEST_F(PolishTaskTest, ClosedSegmentIsRewrittenShownAndRecorded) {
  // Three terms with different fates: a translated one, one kept as it is and therefore without a
  // target, and a German one that must stay out of the prompt of an English session.
  start({term("t-launch", "发布", "Launch", Language::en),
         term("t-keep", "Velmora", std::nullopt, Language::en, store::GlossaryMode::keep_original),
         term("t-de", "会议", "Besprechung", Language::de)});
  close(StreamSide::them, "c1:a", "大家好", "hello all");
  close(StreamSide::me, "c1:b", "我这边", "on my side");
  const std::string earlier = close(StreamSide::them, "c1:c", "开始吧", "let's start");
  const std::string id = close(StreamSide::them, "c1:d", "我们下周发布 Velmora", "we release Velmora next week");
  drain_recorder();
  // The earlier line was polished already: its polished text is the context.
  segments_->lock()->find_closed(earlier)->polished_target = "Let's begin.";

  // The spaces and quotation marks around the answer must be stripped before it is shown.
  server_.push_reply(Reply::answer(" \"We Launch Velmora next week.\" "));
  offer(id);
  auto shown = sink_->wait_for(1);
  ASSERT_EQ(shown.size(), 1u);

  // Hits are found again in the polished text. "Launch" was not in the draft and now stands at 3
  // to 9; "Velmora" moves from 11 to 10. The kept term has no target, so its source is what is
  // looked for.
  const std::vector<GlossaryHit> hits = {{"t-launch", 3, 9}, {"t-keep", 10, 17}};
  EXPECT_EQ(shown[0].id, id);
  EXPECT_EQ(shown[0].polished_target, "We Launch Velmora next week.");
  // The draft stays next to the polished text instead of being overwritten.
  EXPECT_EQ(shown[0].target_text, "we release Velmora next week");
  EXPECT_EQ(shown[0].glossary_hits, hits);
  EXPECT_EQ(shown[0].stability, Stability::final);
  EXPECT_EQ(closed_entry(id).polished_target, "We Launch Velmora next week.");
  EXPECT_EQ(closed_entry(id).glossary_hits, hits);
  EXPECT_EQ(segments_->lock()->find_segment(id)->polished_target, "We Launch Velmora next week.");
  auto recorded = drain_recorder();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], closed_entry(id));

  auto request = server_.next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers["authorization"], "Bearer sk-polish");
  auto messages = messages_of(*request);
  // One system message, a pair for each of the two earlier "them" lines, and the line to polish.
  ASSERT_EQ(messages.size(), 6u);
  const std::string system(messages[0].at("content").as_string());
  EXPECT_TRUE(system.ends_with("Glossary (source => required translation):\n- 发布 => Launch\n"
                               "- Velmora => Velmora (keep untranslated)"))
      << system;
  // The "them" lines before it, oldest first; the "me" line is not context.
  EXPECT_EQ(messages[1].at("content").as_string(), "Source: 大家好");
  EXPECT_EQ(messages[2].at("content").as_string(), "hello all");
  EXPECT_EQ(messages[3].at("content").as_string(), "Source: 开始吧");
  // The polished text stands in for the draft "let's start".
  EXPECT_EQ(messages[4].at("content").as_string(), "Let's begin.");
  EXPECT_EQ(messages[5].at("content").as_string(), "Source: 我们下周发布 Velmora\nDraft: we release Velmora next week");
}

// Covers an HTTP error, two answers without usable content, a dropped connection, an answer equal
// to the draft, and one that is empty once its quotes are stripped. In each case the line must get
// no polished text, event or recorded copy.
TEST_F(PolishTaskTest, FailuresAndUnchangedAnswersLeaveTheLineAsItWas) {
  start();
  struct Case {
    Reply reply;
    std::string logged;  // the error field; empty: nothing logged
  };
  // Longer than the logged limit, to show that an error body is cut to 500 characters.
  const std::string long_body(620, 'e');
  const Case cases[] = {
      {{Reply::Action::respond, 401, long_body}, "status 401: " + long_body.substr(0, 500)},
      {{Reply::Action::respond, 200, R"({"choices":[]})"}, "unexpected response: no choices"},
      {{Reply::Action::respond, 200, R"({"choices":[{"message":{"content":null}}]})"},
       "unexpected response: no choices"},
      {{Reply::Action::drop, 0, ""}, "http: "},
      {Reply::answer("the draft"), ""},
      {Reply::answer(" \"\" "), ""},
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    const std::string id = close(StreamSide::them, "c1:" + std::to_string(shown), "源文本", "the draft");
    // Nothing is emitted for a failed line, so there is no event to wait for. A second line that
    // succeeds marks the end of the case, and replies are queued in the order the two requests are
    // made.
    const std::string probe = close(StreamSide::me, "c1:p" + std::to_string(shown), "探针", "probe");
    drain_recorder();
    server_.push_reply(c.reply);
    server_.push_reply(Reply::answer("Probe."));
    offer(id);
    offer(probe, StreamSide::me);
    // Jobs run in order: once the probe shows, the case is done.
    auto events = sink_->wait_for(++shown);
    ASSERT_EQ(events.size(), shown) << c.logged;
    // Together with the size check this proves that the failed line showed nothing: an event for
    // it would come first and take the probe's place.
    EXPECT_EQ(events.back().id, probe);
    EXPECT_FALSE(closed_entry(id).polished_target) << c.logged;
    EXPECT_FALSE(segments_->lock()->find_segment(id)->polished_target) << c.logged;
    auto recorded = drain_recorder();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].id, probe);
    if (!c.logged.empty()) {
      // The closing quotation mark is left out of the search, so the expected text is a prefix.
      // For the dropped connection just "http: " is fixed; what follows depends on the transport.
      EXPECT_NE(log_text().find("polish failed error=\"" + c.logged), std::string::npos) << log_text();
    }
  }

  // A segment that is not in the table makes no request.
  const std::size_t requests = server_.request_count();
  const std::string probe = close(StreamSide::them, "c1:last", "探针", "probe");
  server_.push_reply(Reply::answer("Probe."));
  offer("them-999");
  offer(probe);
  ASSERT_EQ(sink_->wait_for(shown + 1).size(), shown + 1);
  // Two jobs but one more request: the unknown id was skipped, and being first in the queue it was
  // already handled when the probe showed.
  EXPECT_EQ(server_.request_count(), requests + 1);
}

TEST_F(PolishTaskTest, QueueHoldsThirtyTwoJobsAndRunsThemInOrder) {
  start();
  std::vector<std::string> ids;
  // One line more than the queue holds: the first is in progress while the other 32 wait.
  for (std::size_t i = 0; i <= kPolishQueueCapacity; ++i) {
    ids.push_back(close(StreamSide::them, "c1:" + std::to_string(i), "source " + std::to_string(i), "draft"));
  }
  // The first request is held: the task waits while the queue fills.
  server_.push_reply({Reply::Action::hold, 200, llm::loopback::chat_completion_json("Polished 0")});
  offer(ids[0]);
  // Returns once the server has the first request, so that job has left the queue. Without this
  // wait it might still take up a slot, and the last offer below would be refused.
  ASSERT_TRUE(server_.next_request());
  for (std::size_t i = 1; i <= kPolishQueueCapacity; ++i) {
    server_.push_reply(Reply::answer("Polished " + std::to_string(i)));
    offer(ids[i]);
  }
  // The 33rd waiting job. The sender gets an error at once instead of blocking.
  auto refused = jobs_.try_send(PolishJob{ids[0], StreamSide::them});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), runtime::SendError::full);

  server_.release_held();
  auto shown = sink_->wait_for(ids.size());
  ASSERT_EQ(shown.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(shown[i].id, ids[i]);
    EXPECT_EQ(shown[i].polished_target, "Polished " + std::to_string(i));
  }
  // Starts at 1 because the first request was taken from the server above.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    auto request = server_.next_request();
    ASSERT_TRUE(request);
    // The body is searched as raw JSON, so the line break appears as a backslash and an n.
    // Including "Draft" keeps "source 1" from matching "source 10", and leaves out context lines,
    // which carry no draft.
    EXPECT_NE(request->body.find("Source: source " + std::to_string(i) + "\\nDraft"), std::string::npos);
  }

  // Every sender gone: the task ends.
  jobs_ = runtime::Sender<PolishJob>();
  EXPECT_TRUE(wait_finished());
}

TEST_F(PolishTaskTest, StopEndsTheTaskDuringARequestAndDropsItsResult) {
  start();
  const std::string id = close(StreamSide::them, "c1:a", "源文本", "the draft");
  drain_recorder();
  server_.push_reply({Reply::Action::hold, 200, llm::loopback::chat_completion_json("Too late.")});
  offer(id);
  // Makes sure the request is under way, so that the stop falls in the middle of it and not before
  // it.
  ASSERT_TRUE(server_.next_request());

  stop_.cancel();
  EXPECT_TRUE(wait_finished());

  // The abandoned transfer stops by itself, although the server never
  // answers: the runtime's end, which waits for its blocking pool, is not
  // held up by it.
  task_ = runtime::JoinHandle();  // a handle may not outlive its runtime
  const auto before = std::chrono::steady_clock::now();
  runtime_.reset();
  // The held reply is never released, so a transfer that waited for its answer would keep the
  // runtime's pool busy past this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  // No waiting is needed: the runtime has ended, so nothing can emit any more.
  EXPECT_TRUE(sink_->wait_for(1, 0ms).empty());
  EXPECT_FALSE(closed_entry(id).polished_target);
  // The copy from closing the line was drained before the job was offered, so anything found here
  // would come from the stopped task.
  EXPECT_TRUE(drain_recorder().empty());
}

}  // namespace
}  // namespace velm::engine

// Writing speed of the JSON writer helpers against Boost.JSON's serializer,
// and of the shortest float layout against std::to_chars alone; reading
// speed of the strict reader against the lenient one (an object of 100,000
// keys) and against Boost.JSON's own parser (a 64 KB provider audio event).
// Each pair runs in this one process and the ratios (ours / yardstick, CPU
// time) are printed at the end; "allocs_per_record" counts heap allocations
// per written record.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/language.h"
#include "velm/shared-types/session_view.h"
#include "velm/shared-types/settings.h"
#include "velm/shared-types/stream_side.h"

namespace {

// Each benchmark builds its input before the timing loop, then hands a lambda to run_writer or
// run_reader, or loops over floats itself. The writer pairs compare appending to one reused string
// with serializing a ready-made Boost value, so building that value is not timed. The counter here
// is shared by the whole process: operator new raises it and run_writer takes the difference
// across its loop. main passes a RatioReporter to the library, which stores CPU times by benchmark
// name, and prints the ratios once the runs are over.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC cannot see
// that every pointer freed here came from this operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed order is enough because just the total matters; no other memory is published through
  // this counter. The default array form of new forwards here, so arrays are counted too.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure, so a request for 0 bytes asks for
  // 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velm;

// A subtitle line shaped like the stored segment: 13 fields.
struct Speaker {
  std::string id;
  std::string label;
};

// segment_value dereferences speaker, source_lang, polished_target and end_ms without a check, so
// these must stay set in the benchmark's record. make_segment fills the texts that have no preset
// here.
struct SegmentLike {
  std::string id = "them-42";
  StreamSide stream = StreamSide::them;
  std::optional<Speaker> speaker = Speaker{"spk-3", "Speaker 3"};
  std::optional<Language> source_lang = Language::zh;
  Language target_lang = Language::en;
  std::string source_text;
  std::string target_text;
  std::optional<std::string> polished_target;
  Stability stability = Stability::final;
  std::uint64_t start_ms = 1'734'400'000'000;
  std::optional<std::uint64_t> end_ms = 1'734'400'004'250;
  std::vector<GlossaryHit> glossary_hits = {{"0193a1b2-0000-7000-8000-000000000001", 12, 18}};
  bool spoken = true;
};

// 200 bytes of mixed CJK and Latin text, with one quote to escape.
std::string mixed_text() {
  std::string text;
  const std::string pieces[] = {"我们下周三", " meeting with \"ACME\" ", "讨论预算和时间表", " about Q3 rollout, ",
                                "请准备好数据。"};
  // The five pieces take 15 + 21 + 24 + 19 + 21 = 100 bytes in UTF-8, so two rounds end at exactly
  // 200.
  for (std::size_t i = 0; text.size() < 200; ++i) text += pieces[i % 5];
  // UTF-8 continuation bytes have the top bits 10. Stepping back over them puts the cut at the
  // start of a character, so resize cannot leave half of one. With exactly 200 bytes, text[200] is
  // the terminating null, which may be read and does not move the cut.
  std::size_t cut = 200;
  while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

SegmentLike make_segment() {
  SegmentLike s;
  s.source_text = mixed_text();
  s.target_text = mixed_text();
  s.polished_target = mixed_text();
  return s;
}

// Fields go out in the order in which segment_value inserts its members, so both sides of the
// comparison do the same work. An absent optional still writes its key with null, which keeps the
// field count fixed.
void write_segment(std::string& out, const SegmentLike& s) {
  json::ObjectWriter o(out);
  o.string("id", s.id);
  write_stream_side_field(o, "stream", s.stream);
  if (s.speaker) {
    json::ObjectWriter speaker = o.object("speaker");
    speaker.string("id", s.speaker->id);
    speaker.string("label", s.speaker->label);
    // The nested writer appends to the same string as o, so its brace must be written before o
    // starts the next field.
    speaker.close();
  } else {
    o.null("speaker");
  }
  if (s.source_lang) {
    write_language_field(o, "sourceLang", *s.source_lang);
  } else {
    o.null("sourceLang");
  }
  write_language_field(o, "targetLang", s.target_lang);
  o.string("sourceText", s.source_text);
  o.string("targetText", s.target_text);
  o.optional_string("polishedTarget", s.polished_target);
  write_stability_field(o, s.stability);
  o.u64("startMs", s.start_ms);
  o.optional_u64("endMs", s.end_ms);
  write_glossary_hits_field(o, s.glossary_hits);
  o.boolean("spoken", s.spoken);
  o.close();
}

boost::json::value segment_value(const SegmentLike& s) {
  boost::json::array hits;
  // Boost.JSON turns a braced list into an object when each element is a pair that starts with a
  // string; otherwise it becomes an array.
  for (const auto& h : s.glossary_hits) hits.push_back({{"termId", h.term_id}, {"start", h.start}, {"end", h.end}});
  boost::json::object o;
  o["id"] = s.id;
  o["stream"] = fmt_stream_side(s.stream);
  o["speaker"] = boost::json::object{{"id", s.speaker->id}, {"label", s.speaker->label}};
  o["sourceLang"] = language_code(*s.source_lang);
  o["targetLang"] = language_code(s.target_lang);
  o["sourceText"] = s.source_text;
  o["targetText"] = s.target_text;
  o["polishedTarget"] = *s.polished_target;
  // This text is fixed, so it matches write_segment only while the segment's stability is final.
  o["stability"] = "final";
  o["startMs"] = s.start_ms;
  o["endMs"] = *s.end_ms;
  o["glossaryHits"] = std::move(hits);
  o["spoken"] = s.spoken;
  return o;
}

// Three members are null whatever s holds: hideWhileScreenSharing, voiceCloneConsentUnixMs and
// listenOutputDevice. The result therefore matches write_settings only for settings where these
// are absent.
boost::json::value settings_value(const Settings& s) {
  const auto& c = s.default_channels;
  const auto& h = s.hotkeys;
  boost::json::object o;
  o["languages"] = {{"mine", language_code(s.languages.mine)}, {"theirs", language_code(s.languages.theirs)}};
  o["defaultChannels"] = {{"subtitles", c.subtitles},
                          {"listen", c.listen},
                          {"speakMode", speak_mode_text(c.speak_mode)},
                          {"pushToTalkPressed", c.push_to_talk_pressed},
                          {"originalVolumePercent", c.original_volume_percent},
                          {"micMuted", c.mic_muted}};
  o["overlayPolicy"] = overlay_policy_text(s.overlay_policy);
  o["overlay"] = {{"fontScale", s.overlay.font_scale},
                  {"autoHideControlsMs", s.overlay.auto_hide_controls_ms},
                  {"hideWhileScreenSharing", nullptr}};
  o["hotkeys"] = {{"toggleSession", h.toggle_session},
                  {"pushToTalk", h.push_to_talk},
                  {"toggleOverlay", h.toggle_overlay},
                  {"pause", h.pause},
                  {"toggleMic", h.toggle_mic}};
  o["region"] = region_text(s.region);
  o["saveTranscripts"] = s.save_transcripts;
  o["voiceCloneEnabled"] = s.voice_clone_enabled;
  o["voiceCloneConsentUnixMs"] = nullptr;
  o["listenOriginalVoice"] = s.listen_original_voice;
  o["listenOutputDevice"] = nullptr;
  o["polishEnabled"] = s.polish_enabled;
  o["uiLanguage"] = s.ui_language;
  o["onboardingDone"] = s.onboarding_done;
  return o;
}

template <class Write>
void run_writer(benchmark::State& state, Write write) {
  std::string buffer;
  // Read after setup, so allocations made while building the input are left out. Growth of the
  // empty buffer is counted, but spread over the records: 5 allocations in 100,000 records show as
  // 0.00005.
  std::uint64_t before = g_allocations.load();
  std::uint64_t records = 0;
  for (auto _ : state) {
    // clear keeps the capacity, so a writer that appends stops allocating once the buffer fits one
    // record.
    buffer.clear();
    write(buffer);
    benchmark::DoNotOptimize(buffer.data());
    ++records;
  }
  state.counters["allocs_per_record"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(records);
  // Uses the size of the last record for all of them, which holds because write produces the same
  // text each time.
  state.SetBytesProcessed(static_cast<std::int64_t>(records * buffer.size()));
}

void BM_Settings_Ours(benchmark::State& state) {
  const Settings settings = default_settings();
  run_writer(state, [&](std::string& out) { write_settings(out, settings); });
}

void BM_Settings_BoostSerialize(benchmark::State& state) {
  const boost::json::value value = settings_value(default_settings());
  // serialize returns a new string, so each record pays for its own allocation and the capacity
  // kept by clear is of no use here.
  run_writer(state, [&](std::string& out) { out = boost::json::serialize(value); });
}

void BM_Segment_Ours(benchmark::State& state) {
  const SegmentLike segment = make_segment();
  run_writer(state, [&](std::string& out) { write_segment(out, segment); });
}

void BM_Segment_BoostSerialize(benchmark::State& state) {
  const boost::json::value value = segment_value(make_segment());
  run_writer(state, [&](std::string& out) { out = boost::json::serialize(value); });
}

// Floats of many magnitudes, as fontScale and levels take them.
std::vector<float> sample_floats() {
  // The fixed seed gives both float benchmarks the same 1024 values. Exponents from -9 to 15 reach
  // past both ends of append_f32's plain notation (-6 to 12), so its two layouts are both timed.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> mantissa(1.0f, 10.0f);
  std::uniform_int_distribution<int> exponent(-9, 15);
  std::vector<float> values(1024);
  for (auto& v : values) v = mantissa(rng) * std::pow(10.0f, static_cast<float>(exponent(rng)));
  return values;
}

void BM_Float_Ours(benchmark::State& state) {
  const auto values = sample_floats();
  std::string out;
  out.reserve(64);
  for (auto _ : state) {
    for (float v : values) {
      out.clear();
      json::append_f32(out, v);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // One iteration formats all 1024 values, so items count single floats while the reported time
  // covers the whole batch.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void BM_Float_ToChars(benchmark::State& state) {
  const auto values = sample_floats();
  char buf[64];
  for (auto _ : state) {
    for (float v : values) {
      // Without a format argument, to_chars picks the shorter of plain and scientific notation, so
      // 64 bytes are ample for a float.
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      benchmark::DoNotOptimize(r.ptr);
      // r.ptr points into buf, so after the line above the compiler must assume buf is visible
      // elsewhere; this call then forces the characters to be really stored.
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

// {"key0":0,...,"key99999":99999}: about 1.3 MB.
std::string many_keys_text() {
  std::string text = "{";
  // The keys are all different, which the strict reader needs to get through the whole text.
  for (int i = 0; i < 100'000; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Overwrites the comma left after the last member: {"key0":0,"key1":1, becomes
  // {"key0":0,"key1":1}. At least one member is needed, or the opening brace would be replaced.
  text.back() = '}';
  return text;
}

// An audio delta as the OpenAI service sends it: 64 KB of base64 and a few
// small members.
std::string audio_event_text() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64(64 * 1024, 'A');
  // 31 and 64 share no factor, so the index visits all 64 characters before repeating: 0, 31, 62,
  // 29 give A, f, +, d. None of them needs a JSON escape.
  for (std::size_t i = 0; i < b64.size(); ++i) b64[i] = kAlphabet[(i * 31) % 64];
  return R"({"type":"session.output_audio.delta","delta":")" + b64 +
         R"(","sample_rate":24000,"channels":1,"format":"pcm16","elapsed_ms":1500.5})";
}

template <class Read>
void run_reader(benchmark::State& state, const std::string& text, Read read) {
  for (auto _ : state) {
    // The read lambdas return just a bool, so the parsed value is built and destroyed inside the
    // call and both costs are timed.
    auto value = read(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ManyKeys_Strict(benchmark::State& state) {
  run_reader(state, many_keys_text(), [](const std::string& t) { return json::parse_strict(t).has_value(); });
}
void BM_ManyKeys_Lenient(benchmark::State& state) {
  run_reader(state, many_keys_text(), [](const std::string& t) { return json::parse(t).has_value(); });
}
void BM_AudioEvent_Strict(benchmark::State& state) {
  run_reader(state, audio_event_text(), [](const std::string& t) { return json::parse_strict(t).has_value(); });
}
void BM_AudioEvent_BoostParse(benchmark::State& state) {
  run_reader(state, audio_event_text(), [](const std::string& t) { return boost::json::parse(t).is_object(); });
}

// The function name becomes the benchmark's name, and main looks times up by that text. Rename
// both together, and note that options such as arguments add a suffix to the name.
BENCHMARK(BM_Settings_Ours);
BENCHMARK(BM_Settings_BoostSerialize);
BENCHMARK(BM_Segment_Ours);
BENCHMARK(BM_Segment_BoostSerialize);
BENCHMARK(BM_Float_Ours);
BENCHMARK(BM_Float_ToChars);
// Both members of a pair need the same unit, because the stored time is expressed in the run's own
// unit: 2 ms against 1000 us would give 0.002 instead of 2.
BENCHMARK(BM_ManyKeys_Strict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyKeys_Lenient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioEvent_Strict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AudioEvent_BoostParse)->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps each run's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // A name reported again replaces the earlier time, so the last run counts.
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
  }
  void PrintRatio(const std::string& ours, const std::string& yardstick, double goal) const {
    auto a = times_.find(ours);
    auto b = times_.find(yardstick);
    // A benchmark left out by a command-line filter has no time, so its pair prints nothing.
    if (a == times_.end() || b == times_.end()) return;
    // Below 1 means ours took less CPU time; 150 against 100 gives 1.5. The goal is just printed
    // beside it and does not affect the exit code.
    double ratio = a->second / b->second;
    std::printf("ratio %-22s / %-28s = %.3f (goal <= %.2f)\n", ours.c_str(), yardstick.c_str(), ratio, goal);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever remains besides the program name
  // is reported and ends the run with code 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow RunSpecifiedBenchmarks, which fills the reporter's times.
  reporter.PrintRatio("BM_Settings_Ours", "BM_Settings_BoostSerialize", 1.0);
  reporter.PrintRatio("BM_Segment_Ours", "BM_Segment_BoostSerialize", 1.0);
  reporter.PrintRatio("BM_Float_Ours", "BM_Float_ToChars", 1.3);
  reporter.PrintRatio("BM_ManyKeys_Strict", "BM_ManyKeys_Lenient", 2.0);
  reporter.PrintRatio("BM_AudioEvent_Strict", "BM_AudioEvent_BoostParse", 1.0);
  benchmark::Shutdown();
  return 0;
}

/*
 * Checks the pure steps around a chat call without any network traffic: building the URL, the
 * messages and the JSON body, reading a reply, and cleaning the answer. Expected values are
 * written out in full, so a change in prompt wording, field order or error text shows up here. The
 * last tests cover when create refuses a config and how errors are displayed. Most tests are
 * tables of cases, with the input printed on a mismatch where the loop adds it.
 */
#include "chat_wire.h"

#include <gtest/gtest.h>

#include "velm/velm-llm/llm_client.h"

namespace velm::llm {
namespace {

TEST(ChatWire, RequestBodyPerVendor) {
  const std::vector<ChatMessage> messages = {
      {"system", "Be brief."},
      {"user", "Source: \"Hi\"\nDraft: Grüß dich\t!"},
  };
  // A raw literal, so \" and \n and \t here are the two-character JSON escapes of the real quote,
  // newline and tab in `messages`. The umlaut and the sharp s must come through as plain UTF-8.
  // The closing brace is left off because each case ends the object itself.
  const std::string common =
      R"({"model":"m-1","messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":"Source: \"Hi\"\nDraft: Grüß dich\t!"}],"temperature":0.2,"max_tokens":300)";
  struct Case {
    LlmVendor vendor;
    std::string body;
  };
  // Of these vendors only OpenAI gets the extra reasoning_effort field; the others must end right
  // after max_tokens.
  const Case cases[] = {
      {vendor::OpenAI{}, common + R"(,"reasoning_effort":"none"})"},
      {vendor::DashScope{DashScopeRegion::mainland}, common + "}"},
      {vendor::DashScope{DashScopeRegion::international}, common + "}"},
      {vendor::Gemini{}, common + "}"},
  };
  for (const auto& c : cases) {
    // The body is built straight from the config, with no client involved, so a null transport is
    // enough. The URL and the key must not show up in the expected body.
    LlmConfig config{"https://x/v1", "m-1", "sk", c.vendor, nullptr};
    EXPECT_EQ(chat_request_body(config, messages), c.body) << c.vendor.index();
  }
}

// Zero, one and three trailing slashes must all lead to the same URL, so a configured base may be
// written either way.
TEST(ChatWire, UrlHasExactlyOneSlashBeforeTheEndpoint) {
  EXPECT_EQ(chat_url("https://api.example/v1"), "https://api.example/v1/chat/completions");
  EXPECT_EQ(chat_url("https://api.example/v1/"), "https://api.example/v1/chat/completions");
  EXPECT_EQ(chat_url("https://api.example/v1///"), "https://api.example/v1/chat/completions");
}

TEST(ChatWire, EndpointDefaults) {
  struct Case {
    LlmVendor vendor;
    std::string base_url;
    std::string model;
  };
  const Case cases[] = {
      {vendor::OpenAI{}, "https://api.openai.com/v1", "gpt-6-luna"},
      {vendor::DashScope{DashScopeRegion::mainland}, "https://dashscope.aliyuncs.com/compatible-mode/v1",
       "qwen3.7-flash"},
      {vendor::DashScope{DashScopeRegion::international}, "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
       "qwen3.7-flash"},
      {vendor::Gemini{}, "https://generativelanguage.googleapis.com/v1beta/openai", "gemini-3.5-flash"},
  };
  for (const auto& c : cases) {
    // A null transport is accepted at this stage, since llm_endpoint_for only stores it; create is
    // the place that refuses it.
    LlmConfig config = llm_endpoint_for(c.vendor, "key-1", nullptr);
    EXPECT_EQ(config.base_url, c.base_url);
    EXPECT_EQ(config.model, c.model);
    EXPECT_EQ(config.api_key, "key-1");
    EXPECT_EQ(config.vendor, c.vendor);
  }
}

// Samples the table at indexes 0, 9, 19, 20, 39, 40 and 59. A name dropped or added in between
// shifts those after it, so the later checks fail even though the table still compiles.
TEST(ChatWire, LanguageDisplayNamesFollowTheLanguageOrder) {
  EXPECT_EQ(language_display_name(Language::zh), "Simplified Chinese");
  EXPECT_EQ(language_display_name(Language::yue), "Cantonese (written)");
  EXPECT_EQ(language_display_name(Language::ur), "Urdu");
  EXPECT_EQ(language_display_name(Language::nb), "Norwegian Bokmål");
  EXPECT_EQ(language_display_name(Language::et), "Estonian");
  EXPECT_EQ(language_display_name(Language::gl), "Galician");
  EXPECT_EQ(language_display_name(Language::uk), "Ukrainian");
}

TEST(ChatWire, PolishPromptWithGlossaryAndContext) {
  PolishRequest request;
  request.source = "我们下周发布";
  request.draft = "We release next week";
  request.target_lang = Language::de;
  // The first entry has a required translation. The second has none, which must turn into the term
  // itself with a note to keep it untranslated.
  request.glossary = {{"发布", std::string("Launch")}, {"Velmora", std::nullopt}};
  request.context = {{"你好", "Hallo"}, {"开始吧", "Fangen wir an"}};
  const std::string system =
      "You are a professional simultaneous interpreter producing live meeting subtitles in German.\n"
      "Rewrite the draft translation of the speaker's sentence so it is accurate, natural and concise.\n"
      "Rules: keep the meaning and the register of spoken business conversation; do not add or drop information; "
      "keep numbers, names and units exactly; follow the glossary strictly; output only the final German sentence, "
      "no quotes or notes.\n"
      "Glossary (source => required translation):\n"
      "- 发布 => Launch\n"
      "- Velmora => Velmora (keep untranslated)";
  // Each context pair becomes a user turn and an assistant turn, oldest first, placed between the
  // system prompt and the sentence to polish. Context turns carry only the source; the draft
  // appears in the last turn alone.
  const std::vector<ChatMessage> expected = {
      {"system", system},
      {"user", "Source: 你好"},
      {"assistant", "Hallo"},
      {"user", "Source: 开始吧"},
      {"assistant", "Fangen wir an"},
      {"user", "Source: 我们下周发布\nDraft: We release next week"},
  };
  EXPECT_EQ(polish_messages(request), expected);

  // With both lists empty the glossary heading must vanish too, so the system prompt ends with its
  // rules and two messages remain.
  request.glossary.clear();
  request.context.clear();
  auto plain = polish_messages(request);
  // Has to stop the test on a mismatch, because the next lines index both elements.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_TRUE(plain[0].content.ends_with("no quotes or notes."));
  EXPECT_EQ(plain[1].content, "Source: 我们下周发布\nDraft: We release next week");
}

TEST(ChatWire, ReplyReading) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::expected<std::string, std::string> result;  // text, or the error's display
  };
  // Status 204 is read like 200, and only the first choice counts: a null content in the second
  // does no harm. An empty list, a null content and an absent content all report "no choices",
  // while an absent `choices` or `message` is named as a missing field. A 302 is a failure like a
  // 500, and an empty body leaves the display ending in a space.
  const Case cases[] = {
      {200, R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"  Hello.\n"}}],"usage":{}})",
       "Hello."},
      {204, R"({"choices":[{"message":{"content":"ok"}},{"message":{"content":null}}]})", "ok"},
      {200, R"({"choices":[]})", std::unexpected("unexpected response: no choices")},
      {200, R"({"choices":[{"message":{"content":null}}]})", std::unexpected("unexpected response: no choices")},
      {200, R"({"choices":[{"message":{"role":"assistant"}}]})", std::unexpected("unexpected response: no choices")},
      {200, R"({"error":"x"})", std::unexpected("unexpected response: missing field `choices`")},
      {200, R"({"choices":[{"text":"x"}]})", std::unexpected("unexpected response: missing field `message`")},
      {200, R"({"choices":{}})", std::unexpected("unexpected response: invalid type for `choices`, expected an array")},
      {200, R"({"choices":[{"message":{"content":7}}]})",
       std::unexpected("unexpected response: invalid type for `content`, expected a string or null")},
      {500, "upstream busy", std::unexpected("status 500: upstream busy")},
      {302, "", std::unexpected("status 302: ")},
  };
  for (const auto& c : cases) {
    auto got = read_chat_reply({c.status, c.body, {}});
    if (c.result) {
      ASSERT_TRUE(got) << c.body << " -> " << got.error().display();
      EXPECT_EQ(*got, *c.result);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().display(), c.result.error());
    }
  }

  // Valid JSON cut short. The message's wording is left open, so only the kind and the presence of
  // some text are checked.
  auto broken = read_chat_reply({200, "{\"choices\":", {}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, LlmError::Kind::unexpected_response);
  EXPECT_FALSE(broken.error().text.empty());
}

TEST(ChatWire, StatusBodyIsCutToFiveHundredCharacters) {
  // Two-byte characters: the cut counts characters, not bytes.
  std::string body;
  for (int i = 0; i < 600; ++i) body += "é";
  auto got = read_chat_reply({401, body, {}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, LlmError::Kind::status);
  EXPECT_EQ(got.error().status, 401);
  // 500 characters of two bytes each make 1000 bytes; a cut by bytes would have kept only 250 of
  // them.
  EXPECT_EQ(got.error().text, body.substr(0, 1000));
  EXPECT_EQ(got.error().display(), "status 401: " + body.substr(0, 1000));

  // Invalid sequences become U+FFFD, one per maximal invalid part.
  auto lossy = read_chat_reply({400, std::string("a\xFF" "b\xE2\x82" "c\xF0\x9F\x98\x80", 10), {}});
  ASSERT_FALSE(lossy);
  // FF is one invalid part and the unfinished E2 82 another, so each yields one U+FFFD, while the
  // four-byte character stays whole. The literals are split because "b" and "c" are hex digits and
  // would otherwise join the escape before them.
  EXPECT_EQ(lossy.error().text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80");
}

TEST(ChatWire, AnswerCleaning) {
  struct Case {
    std::string answer;
    std::string cleaned;
  };
  // Trimming has to happen both outside and inside the quotes, as the spaced case shows. The
  // number of quotes at the two ends need not match: three before and two after Hi all go.
  // Typographic quotes and quotes within the sentence stay. When nothing is left, as with a lone
  // pair of quotes, the draft is returned.
  const Case cases[] = {
      {"  \"Wir starten morgen.\"  ", "Wir starten morgen."},
      {"\"\"\"Hi\"\"", "Hi"},
      {"\" spaced \"", "spaced"},
      {"„Typographic“", "„Typographic“"},
      {"He said \"yes\" today", "He said \"yes\" today"},
      {"\u3000Ideographic space\u3000", "Ideographic space"},
      {"\"\"", "DRAFT"},
      {" \" \" ", "DRAFT"},
      {"", "DRAFT"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_answer(c.answer, "DRAFT"), c.cleaned) << c.answer;
}

TEST(LlmClient, BlankKeyIsNotConfigured) {
  auto http = net::make_curl_http_client();
  // The last key is made of an ideographic space and a no-break space, so a check for ASCII blanks
  // alone would let it through.
  for (std::string key : {"", "   ", "\t\n", "\u3000\u00a0"}) {
    auto client = LlmClient::create(llm_endpoint_for(vendor::OpenAI{}, key, http));
    ASSERT_FALSE(client) << key;
    EXPECT_EQ(client.error(), LlmError::not_configured());
    EXPECT_EQ(client.error().display(), "not configured");
  }
  // Spaces around a real key do not make it blank. The next line has a good key but no transport,
  // which is refused as well.
  EXPECT_TRUE(LlmClient::create(llm_endpoint_for(vendor::Gemini{}, " k ", http)));
  EXPECT_FALSE(LlmClient::create(llm_endpoint_for(vendor::Gemini{}, "k", nullptr)));
}

TEST(LlmClient, ErrorDisplays) {
  EXPECT_EQ(LlmError::http_error("connection refused").display(), "http: connection refused");
  EXPECT_EQ(LlmError::status_error(429, "slow down").display(), "status 429: slow down");
  EXPECT_EQ(LlmError::unexpected("no choices").display(), "unexpected response: no choices");
}

}  // namespace
}  // namespace velm::llm

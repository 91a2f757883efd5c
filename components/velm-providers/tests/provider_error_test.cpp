/*
 * Checks how provider failures are turned into a kind, a message and a retry decision. The kind is
 * the central value: it sets the prefix of the display text and whether the error counts as
 * transient. One classifier reads the fields of an OpenAI error event, the other a WebSocket close
 * code with its reason, and both search text for hints in a fixed order. The tables therefore
 * include inputs that match several rules, to show which one wins.
 */
#include <gtest/gtest.h>

#include "velm/velm-providers/provider_error.h"

namespace velm::providers {
namespace {

using K = ProviderErrorKind;

// Auth, NotConfigured and Unsupported are not transient, since the same request would fail again;
// the other kinds are. Every kind has its own prefix, followed by the message unchanged.
TEST(ProviderError, DisplayTextsAndRetryClasses) {
  const struct {
    K kind;
    const char* display;
    bool transient;
  } cases[] = {
      {K::Auth, "authentication failed: x", false},
      {K::NotConfigured, "provider not configured: missing x", false},
      {K::RateLimited, "rate limited: x", true},
      {K::Network, "network error: x", true},
      {K::Protocol, "protocol error: x", true},
      {K::Unsupported, "unsupported: x", false},
      {K::SessionEnded, "session ended by provider: x", true},
  };
  for (const auto& c : cases) {
    const ProviderError error{c.kind, "x"};
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.is_transient(), c.transient) << c.display;
  }
}

// The message is composed as type, then a slash and the code if there is one, then a colon and the
// text, then the param in brackets. Empty type and text still leave the separator, giving a colon
// and a space. The hints are matched without regard to case, as Session EXPIRED and
// audio.output.Language show.
TEST(ClassifyOpenAiError, RulesInOrder) {
  const struct {
    // Filled in the order type, message, code, param. Message and code are both text, so swapped
    // values would still compile and just classify differently.
    OpenAiErrorInput in;
    K kind;
    const char* message;
  } cases[] = {
      // "api key" with a space is no hint for this classifier.
      {{"invalid_request_error", "bad api key", std::nullopt, std::nullopt}, K::Protocol,
       "invalid_request_error: bad api key"},
      {{"invalid_request_error", "x", "invalid_api_key", std::nullopt}, K::Auth,
       "invalid_request_error/invalid_api_key: x"},
      {{"authentication_error", "", std::nullopt, std::nullopt}, K::Auth, "authentication_error: "},
      {{"rate_limit_error", "slow down", std::nullopt, std::nullopt}, K::RateLimited, "rate_limit_error: slow down"},
      {{"invalid_request_error", "Quota exceeded", std::nullopt, std::nullopt}, K::RateLimited,
       "invalid_request_error: Quota exceeded"},
      {{"invalid_request_error", "Session EXPIRED", std::nullopt, std::nullopt}, K::SessionEnded,
       "invalid_request_error: Session EXPIRED"},
      {{"invalid_request_error", "x", "session_limit", std::nullopt}, K::SessionEnded,
       "invalid_request_error/session_limit: x"},
      {{"invalid_request_error", "bad value", std::nullopt, "audio.output.Language"}, K::Unsupported,
       "invalid_request_error: bad value (param audio.output.Language)"},
      // rules 1 to 8 come before the param rule
      {{"invalid_request_error", "quota", std::nullopt, "language"}, K::RateLimited,
       "invalid_request_error: quota (param language)"},
      {{"invalid_request_error", "format Unsupported", std::nullopt, std::nullopt}, K::Unsupported,
       "invalid_request_error: format Unsupported"},
      {{"server_error", "", std::nullopt, std::nullopt}, K::Network, "server_error: "},
      // an empty code is composed as if absent
      {{"server_error", "boom", "", std::nullopt}, K::Network, "server_error: boom"},
      {{"", "", std::nullopt, std::nullopt}, K::Protocol, ": "},
  };
  for (const auto& c : cases) {
    const ProviderError e = classify_openai_error(c.in);
    // Where a row fits two rules the earlier one wins: quota in the text with param language gives
    // RateLimited, while the param alone would have given Unsupported. With no hint at all the
    // kind is Protocol, except for server_error, which gives Network.
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

// A hint in the reason overrides the code: 1000 with bye is SessionEnded, but 1000 with Quota
// exceeded is RateLimited. Among the hints those for Auth come first, so a reason naming both
// permission and quota gives Auth. Without a hint the code decides, and codes with no rule of
// their own, such as 999 or 4003, fall back to Network. Unlike in the OpenAI classifier, API key
// with a space is a hint here.
TEST(ClassifyProviderError, KeywordsBeforeCodes) {
  const struct {
    std::uint16_t code;
    const char* reason;
    K kind;
  } cases[] = {
      {1000, "bye", K::SessionEnded},       {1001, "", K::SessionEnded},     {1002, "", K::Protocol},
      {1003, "", K::Protocol},              {1004, "", K::Network},          {1005, "", K::Network},
      {1006, "", K::Network},               {1007, "", K::Protocol},         {1008, "", K::Protocol},
      {1009, "", K::Protocol},              {1010, "", K::Network},          {1011, "", K::Network},
      {1012, "", K::Network},               {1013, "", K::RateLimited},      {4003, "", K::Network},
      {999, "", K::Network},                {1000, "Invalid API key", K::Auth}, {1008, "API_KEY bad", K::Auth},
      {1011, "Unauthorized", K::Auth},      {1011, "unauthenticated", K::Auth},
      {1000, "Quota exceeded", K::RateLimited}, {1000, "no permission; quota", K::Auth},
      {1000, "credentials expired", K::Auth},   {1000, "Rate limit hit", K::RateLimited},
      {1000, "RESOURCE_EXHAUSTED", K::RateLimited}, {1000, "resource exhausted", K::RateLimited},
      {1000, "too many requests", K::RateLimited},  {1000, "model not found", K::Unsupported},
      {1000, "voice not supported", K::Unsupported}, {1000, "unsupported language", K::Unsupported},
      {1000, "model is not available", K::Unsupported},
  };
  for (const auto& c : cases) {
    // The code and reason are streamed because many rows share the same code, so the kind alone
    // would not show which row failed.
    EXPECT_EQ(classify_provider_error({c.code, c.reason}).kind, c.kind) << c.code << " " << c.reason;
  }
}

// An empty reason leaves out the colon as well. A reason of up to 300 characters is kept whole,
// and a longer one is cut there and marked with an ellipsis.
TEST(ClassifyProviderError, MessageCutsLongReasonsByCharacters) {
  EXPECT_EQ(classify_provider_error({4003, ""}).message, "close code 4003");
  EXPECT_EQ(classify_provider_error({1000, "bye"}).message, "close code 1000: bye");

  std::string exact;
  // 300 characters make 600 bytes here, so a limit counted in bytes would cut this text, or even
  // split a character.
  for (int i = 0; i < 300; ++i) exact += "\xc3\xa9";  // é: two bytes, one character
  EXPECT_EQ(classify_provider_error({1000, exact}).message, "close code 1000: " + exact);
  // The keyword rules still see the whole reason beyond the cut.
  const ProviderError long_one = classify_provider_error({1000, exact + "quota"});
  // 305 characters go in; the first 300 and the ellipsis come out, and quota is gone from the
  // message.
  EXPECT_EQ(long_one.message, "close code 1000: " + exact + "\u2026");
  // Classifying after the cut would lose the hint and give SessionEnded, the kind for code 1000.
  EXPECT_EQ(long_one.kind, K::RateLimited);
}

}  // namespace
}  // namespace velm::providers

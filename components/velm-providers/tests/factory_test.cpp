#include <gtest/gtest.h>

#include "velm/velm-providers/factory.h"
#include "velm/velm-providers/mock.h"

namespace velm::providers {
namespace {

using K = ProviderErrorKind;

std::string describe(const Provider& p) {
  std::string out;
  p.describe(out);
  return out;
}

TEST(ProviderFactory, BuildsEachKindWithAndWithoutCredentials) {
  const ProviderCredentials none;
  const ProviderCredentials keyed{{"apiKey", "sk-secret"}, {"baseUrl", "not even a url"}};
  NetConfig net;
  net.https_proxy = "http://user:pw@proxy:8080";
  for (const auto* credentials : {&none, &keyed}) {
    for (ProviderKind kind : {ProviderKind::openai, ProviderKind::gemini, ProviderKind::mock}) {
      auto built = build_provider(kind, *credentials, net);
      ASSERT_TRUE(built.has_value()) << fmt_provider_kind(kind) << ": " << built.error();
      EXPECT_EQ((*built)->kind(), kind);
      // Nothing is validated or leaked here; the values stay secret.
      const std::string form = describe(**built);
      EXPECT_EQ(form.find("sk-secret"), std::string::npos) << form;
      EXPECT_EQ(form.find("pw@"), std::string::npos) << form;
    }
  }
  EXPECT_EQ(describe(**build_provider(ProviderKind::gemini, keyed, NetConfig{})),
            "GeminiProvider { credentials: ProviderCredentials { fields: [\"apiKey\", \"baseUrl\"] }, net: NetConfig "
            "{ https_proxy: None, aoq: None, managed: None } }");
  auto mock = build_provider(ProviderKind::mock, none, net);
  EXPECT_EQ(std::dynamic_pointer_cast<MockProvider>(*mock)->utterance_every(), std::chrono::seconds(4));
  // Every call makes a new object.
  EXPECT_NE(*build_provider(ProviderKind::gemini, keyed, net), *build_provider(ProviderKind::gemini, keyed, net));
}

TEST(ProviderFactory, SeedTakesOnlyWebSocketBaseUrls) {
  struct Case {
    std::string base;
    std::string_view refusal;  // empty: built
  };
  const Case cases[] = {
      {"wss://seed.example/api/v4/ast/v2/translate", ""},
      {"ws://127.0.0.1:9/x", ""},
      {"https://seed.example/", "seed baseUrl must be ws:// or wss://"},
      {"not a url", "seed baseUrl is not a valid URL"},
  };
  for (const Case& c : cases) {
    auto built = build_provider(ProviderKind::seed, ProviderCredentials{{"apiKey", "k"}, {"baseUrl", c.base}}, NetConfig{});
    if (c.refusal.empty()) {
      ASSERT_TRUE(built.has_value()) << c.base;
      EXPECT_EQ((*built)->kind(), ProviderKind::seed);
    } else {
      ASSERT_FALSE(built.has_value()) << c.base;
      EXPECT_EQ(built.error(), (ProviderError{K::Unsupported, std::string(c.refusal)}));
    }
  }
  EXPECT_EQ(describe(**build_provider(ProviderKind::seed, ProviderCredentials{{"appId", "a"}}, NetConfig{})),
            "SeedProvider { credentials: ProviderCredentials { fields: [\"appId\"] }, net: NetConfig { https_proxy: "
            "None, aoq: None, managed: None }, url: \"wss://openspeech.bytedance.com/api/v4/ast/v2/translate\" }");
}

// The endpoint and transport a Qwen provider was built with, as its debug
// form shows them.
std::string qwen_endpoint(const Provider& p) {
  const std::string form = describe(p);
  const std::size_t from = form.find("endpoint: ");
  const std::size_t to = form.find(", state: ");
  return from == std::string::npos || to == std::string::npos ? form : form.substr(from, to - from);
}

TEST(ProviderFactory, QwenEndpointAndTransportFromTheCredentials) {
  struct Case {
    ProviderCredentials credentials;
    std::string_view built;  // the endpoint and transport; empty: refused
    std::string_view refusal;
  };
  const Case cases[] = {
      {{},
       R"(endpoint: Endpoint { url: "wss://dashscope.aliyuncs.com/api-ws/v1/realtime", dedicated: false, )"
       R"(aoq_credentials: None }, transport: Auto)", ""},
      {{{"region", "SG"}, {"transport", "WebSocket"}},
       R"(endpoint: Endpoint { url: "wss://dashscope-intl.aliyuncs.com/api-ws/v1/realtime", dedicated: false, )"
       R"(aoq_credentials: None }, transport: WebSocket)", ""},
      {{{"region", "intl"}, {"workspaceId", "ws1"}, {"transport", "AOQ"}},
       R"(endpoint: Endpoint { url: "wss://ws1.ap-southeast-1.maas.aliyuncs.com/api-ws/v1/realtime", dedicated: true, )"
       R"(aoq_credentials: Some("https://ws1.ap-southeast-1.maas.aliyuncs.com/api/v1/webrtc/realtime?model=)"
       R"(qwen3.8-livetranslate-flash-realtime") }, transport: Aoq)", ""},
      {{{"region", "cn-beijing"}, {"workspaceId", "w"}, {"aoqCredentialsUrl", "https://relay.test/c"}},
       R"(endpoint: Endpoint { url: "wss://w.cn-beijing.maas.aliyuncs.com/api-ws/v1/realtime", dedicated: true, )"
       R"(aoq_credentials: Some("https://relay.test/c") }, transport: Auto)", ""},
      // A base URL is used as given; the region is not read then.
      {{{"baseUrl", "wss://w9.cn-beijing.maas.aliyuncs.com/x"}, {"region", "eu"}, {"transport", "ws"}},
       R"(endpoint: Endpoint { url: "wss://w9.cn-beijing.maas.aliyuncs.com/x", dedicated: true, )"
       R"(aoq_credentials: None }, transport: WebSocket)", ""},
      {{{"baseUrl", "ws://127.0.0.1:9/x"}, {"transport", "websocket"}},
       R"(endpoint: Endpoint { url: "ws://127.0.0.1:9/x", dedicated: false, aoq_credentials: None }, )"
       R"(transport: WebSocket)", ""},
      {{{"region", "EU"}}, "", R"(unknown DashScope region "eu" (use cn or intl))"},
      {{{"transport", "TCP"}}, "", R"(unknown qwen transport "tcp" (use auto, ws or aoq))"},
      {{{"baseUrl", "https://dashscope.aliyuncs.com/"}}, "", "qwen baseUrl must be ws:// or wss://"},
      {{{"baseUrl", "not a url"}}, "", "qwen baseUrl is not a valid URL"},
  };
  for (const Case& c : cases) {
    std::string keys;
    c.credentials.describe(keys);
    auto built = build_provider(ProviderKind::qwen, c.credentials, NetConfig{});
    if (c.built.empty()) {
      ASSERT_FALSE(built.has_value()) << keys;
      EXPECT_EQ(built.error(), (ProviderError{K::Unsupported, std::string(c.refusal)})) << keys;
    } else {
      ASSERT_TRUE(built.has_value()) << keys << ": " << built.error();
      EXPECT_EQ((*built)->kind(), ProviderKind::qwen);
      EXPECT_EQ(qwen_endpoint(**built), c.built) << keys;
    }
  }
}

TEST(ProviderFactory, BuiltProvidersAcceptTheirPairs) {
  struct Case {
    ProviderKind kind;
    std::optional<Language> source;
    Language target;
    bool accepted;
  };
  const Case cases[] = {
      {ProviderKind::gemini, std::nullopt, Language::th, true},
      {ProviderKind::gemini, std::nullopt, Language::yue, false},
      {ProviderKind::gemini, Language::yue, Language::en, false},
      {ProviderKind::gemini, Language::ja, Language::ja, false},
      {ProviderKind::gemini, Language::ja, Language::en, true},
      {ProviderKind::openai, std::nullopt, Language::hi, true},
      {ProviderKind::openai, std::nullopt, Language::th, false},
      {ProviderKind::openai, Language::yue, Language::en, false},
      {ProviderKind::openai, Language::en, Language::en, false},
      {ProviderKind::mock, Language::yue, Language::yue, true},
  };
  for (const auto& c : cases) {
    auto built = build_provider(c.kind, {{"apiKey", "k"}}, NetConfig{});
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->supports_pair(c.source, c.target), c.accepted)
        << fmt_provider_kind(c.kind) << " " << (c.source ? language_code(*c.source) : "auto") << " -> "
        << language_code(c.target);
  }
  const auto gemini = *build_provider(ProviderKind::gemini, {}, NetConfig{});
  EXPECT_EQ(gemini->capabilities(), (ProviderCapabilities{std::nullopt, std::nullopt, 16000, 24000, true, false}));
}

}  // namespace
}  // namespace velm::providers

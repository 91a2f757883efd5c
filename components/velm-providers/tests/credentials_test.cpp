#include <gtest/gtest.h>

#include "velm/velm-providers/credentials.h"

namespace velm::providers {
namespace {

TEST(CredentialsConfigured, RequirementTable) {
  const ProviderCredentials empty;
  const ProviderCredentials api_key{{"apiKey", ""}};  // an empty value counts
  const ProviderCredentials app_only{{"appId", "a"}};
  const ProviderCredentials app_and_token{{"appId", "a"}, {"accessToken", "t"}};
  const ProviderCredentials managed{{"managed", "1"}};
  const struct {
    const ProviderCredentials& creds;
    ProviderKind kind;
    bool configured;
  } cases[] = {
      {empty, ProviderKind::openai, false},     {empty, ProviderKind::gemini, false},
      {empty, ProviderKind::qwen, false},       {empty, ProviderKind::seed, false},
      {empty, ProviderKind::mock, true},        {api_key, ProviderKind::openai, true},
      {api_key, ProviderKind::gemini, true},    {api_key, ProviderKind::seed, true},
      {app_only, ProviderKind::seed, false},    {app_and_token, ProviderKind::seed, true},
      {managed, ProviderKind::qwen, true},      {managed, ProviderKind::openai, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentials_configured(c.kind, c.creds), c.configured) << fmt_provider_kind(c.kind);
  }
}

class FakeManaged final : public ManagedCredentialSource {
 public:
  void describe(std::string& out) const override { out += "FakeManaged"; }
  std::expected<ManagedStream, ProviderError> managed_stream(ProviderKind) override {
    return ManagedStream{"wss://example.test/stream", "token"};
  }
};

TEST(DiagnosticForms, ShowKeyNamesAndNoSecrets) {
  const ProviderCredentials creds{{"baseUrl", "https://h/v1"}, {"apiKey", "sk-secret"}};
  std::string out;
  creds.describe(out);
  EXPECT_EQ(out, R"(ProviderCredentials { fields: ["apiKey", "baseUrl"] })");

  NetConfig net;
  out.clear();
  net.describe(out);
  EXPECT_EQ(out, "NetConfig { https_proxy: None, aoq: None, managed: None }");

  net.https_proxy = "http://user:hunter2@proxy.test:8080/path";
  net.managed = std::make_shared<FakeManaged>();
  out.clear();
  net.describe(out);
  EXPECT_EQ(out,
            R"(NetConfig { https_proxy: Some("http://user:<redacted>@proxy.test:8080/path"), aoq: None, )"
            "managed: Some(FakeManaged) }");
}

TEST(DiagnosticForms, RedactsOnlyAPassword) {
  EXPECT_EQ(redact_url_password("http://proxy.test:3128"), "http://proxy.test:3128");
  EXPECT_EQ(redact_url_password("http://user@proxy.test:3128"), "http://user@proxy.test:3128");
  EXPECT_EQ(redact_url_password("http://u:p@w@proxy.test"), "http://u:<redacted>@proxy.test");
  EXPECT_EQ(redact_url_password("http://proxy.test/a@b:c"), "http://proxy.test/a@b:c");
}

}  // namespace
}  // namespace velm::providers

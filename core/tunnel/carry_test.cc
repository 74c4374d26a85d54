// The parts of the carrier that need no network; streams to real targets are
// carried in the app's and the service's tunnel tests.
#include "core/tunnel/carry.h"

#include <gtest/gtest.h>

namespace {

namespace carry = quillory_core::tunnel::carry;

TEST(TunnelTls, TheServerNameIsSentForDnsNamesOnly) {
  struct Case {
    const char* host;
    std::optional<std::string> name;
  } cases[] = {
      {"nas.local", "nas.local"},  {"localhost", "localhost"}, {"192.168.1.2", std::nullopt},
      {"fe80::1", std::nullopt},   {"my_host", std::nullopt},  {"-bad.example", std::nullopt},
      {"a..b", std::nullopt},      {"nas.local.", "nas.local."},
  };
  for (const auto& c : cases) EXPECT_EQ(carry::server_name(c.host), c.name) << c.host;
}

TEST(TunnelTls, TheConnectorTakesTlsTwelveAndThirteenOnly) {
  auto* context = carry::tls_connector();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(carry::tls_connector(), context);  // one per process
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(context->native_handle()), TLS1_3_VERSION);
}

}  // namespace

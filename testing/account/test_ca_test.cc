// The process's CA file under a mount namespace of each test.
#include "testing/account/test_ca.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/sys/sys.h"
#include "testing/files.h"
#include "testing/mountns.h"

namespace {

// Tests of one program that each enter a namespace of their own (with a
// fresh /tmp) still find the CA where SSL_CERT_FILE says.
TEST(ProcessCa, EachFreshMountNamespaceFindsTheCaWhereSslCertFileSays) {
  const quillory_testing::account::TestCa* first = nullptr;
  for (int round = 0; round < 2; ++round) {
    auto entered = quillory_testing::enter_private_mountns();
    ASSERT_TRUE(entered) << entered.error();
    auto ca = quillory_testing::account::trust_process_ca();
    ASSERT_TRUE(ca) << ca.error();
    if (round == 0) first = *ca;
    EXPECT_EQ(*ca, first);  // one CA for the whole process
    const auto file = quillory_base::sys::env("SSL_CERT_FILE");
    ASSERT_TRUE(file);
    EXPECT_EQ(quillory_testing::slurp(std::string(*file)), (*ca)->cert_pem()) << "round " << round;
  }
}

}  // namespace

// The memory a hostile device description of the largest accepted size costs
// the description scan. A program of its own: it counts every operator new.
#include <gtest/gtest.h>

#include "core/portmap/internal/hostile_descriptions.h"
#include "core/portmap/upnp.h"
#include "testing/alloc_peak.h"

namespace upnp = quillory_core::portmap::upnp;

namespace {

// The most a description parse may hold beyond the answer itself.
constexpr std::size_t kParseMemory = 8u << 20;

}  // namespace

TEST(HostileDescription, ParsedInBoundedMemoryWithoutAService) {
  const upnp::HttpUrl url{boost::asio::ip::make_address_v4("192.168.1.1"), 5000, "/rootDesc.xml"};
  for (const auto& d : upnp::hostile::descriptions()) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(d.text.size(), upnp::kMaxAnswer);
    quillory_testing::AllocPeak peak;
    EXPECT_FALSE(upnp::parse_description(d.text, url));
    EXPECT_LT(peak.bytes(), kParseMemory);
    peak.reset();
    (void)upnp::elements(d.text, "service");
    EXPECT_LT(peak.bytes(), kParseMemory);
  }
}

TEST(AllocPeak, CountsWhatIsHeldAtTheWorstMoment) {
  quillory_testing::AllocPeak peak;
  ::operator delete(::operator new(1u << 20));
  void* small = ::operator new(1000);
  EXPECT_GE(peak.bytes(), 1u << 20);
  EXPECT_LT(peak.bytes(), (1u << 20) + 64 * 1024);
  peak.reset();
  EXPECT_EQ(peak.bytes(), 0u);
  ::operator delete(small);
}

// DNS-SD text forms (TXT lookups, address texts) and the merge of per-interface resolutions.
#include <gtest/gtest.h>

#include "platform/dns_sd.hpp"

namespace {

using zelk::platform::resolved_instance;
using zelk::platform::service_resolution;
using zelk::platform::txt_strings;
using zelk::platform::txt_value;

TEST(TxtValue, KeysIgnoreCaseFirstWinsAndOddValuesReadEmpty) {
  const txt_strings txt = {"ID=abc", "name=", "flag", "os=\xFFlinux", "id=second", "=orphan", "path=a=b"};
  EXPECT_EQ(txt_value(txt, "id"), "abc");
  EXPECT_EQ(txt_value(txt, "Id"), "abc");
  EXPECT_EQ(txt_value(txt, "name"), "");
  EXPECT_EQ(txt_value(txt, "flag"), "");       // present without a value
  EXPECT_EQ(txt_value(txt, "os"), "");         // not valid UTF-8
  EXPECT_EQ(txt_value(txt, "path"), "a=b");    // only the first '=' splits
  EXPECT_EQ(txt_value(txt, "protocol"), std::nullopt);
  EXPECT_EQ(txt_value(txt, ""), std::nullopt);  // an empty key is no key
  EXPECT_EQ(txt_value({}, "id"), std::nullopt);
}

TEST(AddressText, Ipv4AndIpv6WithScopeOnlyForLinkLocal) {
  EXPECT_EQ(zelk::platform::ipv4_address_text({10, 77, 0, 1}), "10.77.0.1");
  struct row {
    std::array<std::uint8_t, 16> bytes;
    std::uint32_t index;
    const char* text;
  };
  const row rows[] = {
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}, 12, "fe80::211:22ff:fe33:4455%12"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, "fe80::1"},
      {{0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3, "febf::1%3"},  // still inside fe80::/10
      {{0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3, "fec0::1"},    // just outside it
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 7, "2001:db8::1:0:0:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 0, "2001:db8:0:1:1:1:1:1"},  // no "::" for one group
  };
  for (const row& r : rows) EXPECT_EQ(zelk::platform::ipv6_address_text(r.bytes, r.index), r.text);
}

service_resolution at(const char* address, std::uint16_t port, txt_strings txt = {}) {
  return service_resolution{address, port, std::move(txt)};
}

TEST(ResolvedInstance, MergesPathsDropsDuplicateTextsAndKeepsTheLatestRecord) {
  resolved_instance instance;
  EXPECT_TRUE(instance.empty());
  instance.resolved(2, 0, at("10.0.0.5", 8787, {"id=a"}));
  instance.resolved(2, 1, at("10.0.0.5", 8787, {"id=a"}));  // same address over the other protocol
  instance.resolved(3, 0, at("192.168.1.5", 8788, {"id=a", "name=new"}));
  EXPECT_EQ(instance.addresses(), (std::vector<std::string>{"10.0.0.5", "192.168.1.5"}));
  EXPECT_EQ(instance.latest().port, 8788);
  EXPECT_EQ(instance.latest().txt, (txt_strings{"id=a", "name=new"}));

  // A path that resolves again replaces its address but keeps its place.
  instance.resolved(2, 0, at("10.0.0.6", 8787));
  EXPECT_EQ(instance.addresses(), (std::vector<std::string>{"10.0.0.6", "10.0.0.5", "192.168.1.5"}));
  EXPECT_EQ(instance.latest().port, 8787);

  EXPECT_TRUE(instance.forget(2, 1));
  EXPECT_FALSE(instance.forget(2, 1));
  EXPECT_FALSE(instance.forget(9, 0));
  EXPECT_EQ(instance.addresses(), (std::vector<std::string>{"10.0.0.6", "192.168.1.5"}));
  EXPECT_TRUE(instance.forget(2, 0));
  EXPECT_TRUE(instance.forget(3, 0));
  EXPECT_TRUE(instance.empty());
}

}  // namespace

// Discovery without a responder: the device id, the browse thread's reading of resolved instances, the
// listing order, and what start-up answers when the mDNS daemon is absent.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "connectivity/discovery.hpp"

namespace {

using zelk::connectivity::nearby_device;
using zelk::connectivity::detail::device_from_resolution;
using zelk::connectivity::detail::sort_by_name;

const std::string own = "0123456789abcdef0123456789abcdef";

TEST(DeviceId, IsAStableVersion4UuidInSimpleForm) {
  const std::string& id = zelk::connectivity::device_id();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
  EXPECT_EQ(&zelk::connectivity::device_id(), &id);
}

TEST(DeviceFromResolution, TableOfTxtRecords) {
  struct row {
    zelk::platform::txt_strings txt;
    bool listed;
    std::string id, name, os;
  };
  const row rows[] = {
      {{"id=peer1", "name=Desk", "os=windows", "protocol=1"}, true, "peer1", "Desk", "windows"},
      {{"ID=peer1", "NAME=Desk", "Os=linux"}, true, "peer1", "Desk", "linux"},  // keys ignore case
      {{"id=peer1"}, true, "peer1", "Unknown device", "unknown"},
      {{"id=peer1", "name=", "os="}, true, "peer1", "", ""},  // present but empty stays empty
      {{"id=peer1", "name"}, true, "peer1", "", "unknown"},   // a bare key reads as empty
      {{"name=Desk", "os=linux"}, false, "", "", ""},         // no id
      {{"id=", "name=Desk"}, false, "", "", ""},              // empty id
      {{"id"}, false, "", "", ""},
      {{"id=" + own, "name=Me"}, false, "", "", ""},          // this desktop's own advertisement
      {{"id=" + own.substr(0, 31), "name=Near me"}, true, own.substr(0, 31), "Near me", "unknown"},
  };
  for (const row& r : rows) {
    auto device = device_from_resolution(r.txt, {"10.0.0.2", "fe80::1%3"}, 8787, own);
    ASSERT_EQ(device.has_value(), r.listed) << (r.txt.empty() ? "" : r.txt.front());
    if (!device) continue;
    EXPECT_EQ(device->id, r.id);
    EXPECT_EQ(device->name, r.name);
    EXPECT_EQ(device->os, r.os);
    EXPECT_EQ(device->addresses, (std::vector<std::string>{"10.0.0.2", "fe80::1%3"}));
    EXPECT_EQ(device->port, 8787);
  }
}

TEST(SortByName, BytesOrderPrefixesFirstAndEqualNamesKeepTheirOrder) {
  auto named = [](std::string name, std::string id) { return nearby_device{std::move(id), std::move(name), "", {}, 0}; };
  std::vector<nearby_device> devices = {
      named("alpha", "1"), named("Zulu", "2"), named("abc", "3"), named("ab", "4"),
      named("\xC3\xA9t\xC3\xA9", "5"), named("zed", "6"), named("same", "7"), named("same", "8"), named("", "9"),
  };
  sort_by_name(devices);
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"9", "2", "4", "3", "1", "7", "8", "6", "5"}));
}

// Nothing in this program sets discovery up, so the table starts empty and stays so; once a start has
// failed, the failure is what discovery reports instead of an empty table.
TEST(Discovery, WithoutTheDaemonNothingIsSetUpAndEveryCallTriesAgain) {
  zelk::connectivity::discovery_service discovery;
  EXPECT_TRUE(discovery.list().empty());
  EXPECT_EQ(discovery.unavailable(), std::nullopt) << "nothing was tried yet";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zelk-test-bus.sock", 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = discovery.start("10.0.0.1");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error_text(), "Daemon not running");
    EXPECT_TRUE(discovery.list().empty());
    EXPECT_EQ(discovery.unavailable(), "Discovery unavailable: Daemon not running");
  }
}

// The newest announcement on an address and port wins: an instance announced earlier on any of its addresses
// with the same port is a listener that no longer exists (a restarted desktop under its old identity).
TEST(RecordAnnouncement, TheNewestAnnouncementOnAnAddressAndPortWins) {
  using table = std::map<std::string, nearby_device>;
  auto at = [](std::string id, std::vector<std::string> addresses, std::uint16_t port) {
    return nearby_device{std::move(id), "desk", "linux", std::move(addresses), port};
  };
  struct row {
    const char* what;
    table before;
    std::string full_name;
    nearby_device announced;
    std::vector<std::string> left;   // full names dropped
    std::vector<std::string> after;  // full names listed afterwards
  };
  const row rows[] = {
      {"a restart on the same address and port replaces the old identity",
       {{"old", at("o", {"10.0.0.2"}, 8787)}}, "new", at("n", {"10.0.0.2"}, 8787), {"old"}, {"new"}},
      {"one shared address among several is enough",
       {{"old", at("o", {"fe80::1%3", "10.0.0.2"}, 8787)}}, "new", at("n", {"10.0.0.2", "fe80::9%3"}, 8787),
       {"old"}, {"new"}},
      {"another port on the same address is another listener",
       {{"other", at("o", {"10.0.0.2"}, 8788)}}, "new", at("n", {"10.0.0.2"}, 8787), {}, {"new", "other"}},
      {"another address is another desktop",
       {{"other", at("o", {"10.0.0.3"}, 8787)}}, "new", at("n", {"10.0.0.2"}, 8787), {}, {"new", "other"}},
      {"the same instance announced again (a network switch) only replaces itself",
       {{"same", at("s", {"10.0.0.2"}, 8787)}, {"other", at("o", {"10.0.0.3"}, 8787)}}, "same",
       at("s", {"10.0.0.3"}, 8787), {"other"}, {"same"}},
      {"an instance without addresses shares no listener",
       {{"old", at("o", {}, 8787)}}, "new", at("n", {}, 8787), {}, {"new", "old"}},
      {"every stale instance on the listener goes",
       {{"a", at("a", {"10.0.0.2"}, 8787)}, {"b", at("b", {"10.0.0.2"}, 8787)}, {"c", at("c", {"10.0.0.4"}, 8787)}},
       "new", at("n", {"10.0.0.2"}, 8787), {"a", "b"}, {"c", "new"}},
  };
  for (const row& r : rows) {
    table devices = r.before;
    auto left = zelk::connectivity::detail::record_announcement(devices, r.full_name, r.announced);
    EXPECT_EQ(left, r.left) << r.what;
    std::vector<std::string> names;
    for (const auto& [name, device] : devices) names.push_back(name);
    EXPECT_EQ(names, r.after) << r.what;
    EXPECT_EQ(devices.at(r.full_name).id, r.announced.id) << r.what;
    EXPECT_EQ(devices.at(r.full_name).addresses, r.announced.addresses) << r.what;
  }
}

}  // namespace

namespace {

// A start may wait up to 2 s for a withdrawal; the table's readers (an inline command) must not wait with it.
TEST(Discovery, ReadingTheTableNeverWaitsBehindAStart) {
  zelk::connectivity::discovery_service discovery;
  bool answered_in_time = false;
  discovery.while_starting([&] {
    auto reader = std::async(std::launch::async, [&discovery] { return discovery.list(); });
    answered_in_time = reader.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
  });
  EXPECT_TRUE(answered_in_time);
}

}  // namespace

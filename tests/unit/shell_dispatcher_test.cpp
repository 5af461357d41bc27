// The dispatcher's table, argument reading and answer forms, through invoke_handler as the window calls it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include "json/value.hpp"
#include "shell/dispatcher.hpp"
#include "shell/services.hpp"

using zelk::shell::command_call;
using zelk::shell::invoke_handler;

namespace {

// Runs commands by name through invoke_handler and compares the reply text, both for success and
// for refused arguments. make_call turns a JSON string into a command_call, call hands it to the
// dispatcher with the shared stores and blocks until the reply callback fulfils a promise, and the
// tests inspect the resulting answer. In an answer, handled says whether the dispatcher knew the
// name, and ok says whether the command it found succeeded. The discovery test builds its own
// services object instead, because it needs discovery in a known state before and after a failed
// start.
struct answer {
  bool handled = false;
  bool ok = false;
  std::string text;  // the JSON on success, the error text otherwise
};

// An absent args_json leaves c.args at its default, which is a different case from passing "{}".
// The text has to be valid JSON, because value() is taken without looking at the parse result
// first.
command_call make_call(std::string name, std::optional<std::string> args_json, bool bytes = false) {
  command_call c;
  c.name = std::move(name);
  if (args_json) {
    auto parsed = zelk::json::parse(*args_json);
    c.args = parsed.value();
  }
  c.bytes_payload = bytes;
  return c;
}

// The stores every call of this program runs against; task commands may outlive a test, so it stays.
zelk::shell::services& stores() {
  // Created on the first call and never deleted: a static object would be destroyed at exit,
  // possibly while a task still uses it.
  static auto* s = new zelk::shell::services();
  return *s;
}

// Works for inline and task commands alike: waits for the one reply.
answer call(std::string name, std::optional<std::string> args_json, bool bytes = false) {
  // The callback shares ownership of the promise, so a reply that comes after the ten-second wait
  // has given up still finds it alive.
  auto done = std::make_shared<std::promise<answer>>();
  auto fut = done->get_future();
  answer a;
  auto c = make_call(std::move(name), std::move(args_json), bytes);
  // The return value only says whether the name was found; the result comes through the callback.
  // The callback fills an answer of its own and passes it through the promise, so a late reply
  // never touches the local `a`.
  a.handled = invoke_handler(stores(), std::move(c), [done](zelk::result<std::string> r) {
    answer got;
    got.handled = true;
    got.ok = r.ok();
    got.text = r.ok() ? *r : r.error_text();
    done->set_value(got);
  });
  // Without this return an unknown name would sit out the full ten seconds waiting for a reply.
  if (!a.handled) return a;
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    a.text = "no reply";
    return a;
  }
  return fut.get();
}

}  // namespace

TEST(Dispatcher, NamesMatchExactlyAndCompletely) {
  // A changed case, a trailing space, a cut-off name and an added character would each get through
  // a lookup by prefix or without regard to case.
  for (const char* name : {"Greet", "greet ", "gree", "GREET", "greet_", ""}) {
    EXPECT_FALSE(call(name, "{\"name\":\"x\"}").handled) << name;
  }
  // The leading space of the name survives, hence two spaces after the comma, and the quotes come
  // back escaped because the reply is itself JSON text.
  auto a = call("greet", "{\"name\":\" Ann \\\"q\\\"\"}");
  ASSERT_TRUE(a.handled && a.ok);
  EXPECT_EQ(a.text, "\"Welcome to ZELK Transfer,  Ann \\\"q\\\"!\"");
}

TEST(Dispatcher, ArgumentFailuresHaveTheirExactTexts) {
  struct row {
    const char* name;
    std::optional<std::string> args;
    bool bytes;
    std::string expected;
  };
  const std::vector<row> rows = {
      {"download_peer_file", "{\"id\":\"d\",\"fileId\":\"f\"}", false,
       "invalid args `transferId` for command `download_peer_file`: command download_peer_file missing required key "
       "transferId"},
      {"greet", std::nullopt, false,
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {"greet", "[\"x\"]", false, "invalid args `name` for command `greet`: command greet missing required key name"},
      {"greet", "{\"Name\":\"x\"}", false,
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {"greet", "{}", true,
       "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a "
       "bytes payload"},
      {"switch_network", "{\"ip\":5}", false, "invalid args `ip` for command `switch_network`: "},
      {"respond_to_request", "{\"id\":\"nope\",\"accept\":true}", false,
       "invalid args `id` for command `respond_to_request`: "},
      {"respond_to_request", "{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"accept\":\"true\"}", false,
       "invalid args `accept` for command `respond_to_request`: "},
      {"share_files", "{\"paths\":[\"a\",1]}", false, "invalid args `paths` for command `share_files`: "},
      {"share_files", "{\"paths\":\"a\"}", false, "invalid args `paths` for command `share_files`: "},
  };
  for (const auto& r : rows) {
    auto a = call(r.name, r.args, r.bytes);
    ASSERT_TRUE(a.handled) << r.name;
    EXPECT_FALSE(a.ok) << r.name;
    // Rows ending in ": " only fix the outer text; the detail is the reader's message.
    if (r.expected.back() == ' ') {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test;
      // the size check then demands some detail after it.
      EXPECT_EQ(a.text.rfind(r.expected, 0), 0u) << a.text;
      EXPECT_GT(a.text.size(), r.expected.size()) << a.text;
    } else {
      EXPECT_EQ(a.text, r.expected);
    }
  }
}

TEST(Dispatcher, TheFirstFailingArgumentStopsReading) {
  // `id` is read before `accept`: both are wrong, only `id` is named.
  auto a = call("respond_to_request", "{\"id\":7,\"accept\":\"x\"}");
  EXPECT_EQ(a.text.rfind("invalid args `id` for command `respond_to_request`: ", 0), 0u) << a.text;
}

TEST(Dispatcher, UuidsAreAcceptedInEveryStandardForm) {
  for (const char* id : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                         "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto a = call("cancel_transfer", std::string("{\"id\":\"") + id + "\"}");
    ASSERT_TRUE(a.handled);
    // Whether the cancellation succeeds is left open; only an argument error would show that the
    // id was not understood.
    EXPECT_EQ(a.text.find("invalid args"), std::string::npos) << id << ": " << a.text;
  }
}

TEST(Dispatcher, CommandsWithoutArgumentsIgnoreWhatTheCallCarries) {
  for (auto args : {std::optional<std::string>{}, std::optional<std::string>{"{\"x\":[1,2]}"},
                    std::optional<std::string>{"42"}}) {
    auto a = call("get_certificate_fingerprint", args);
    ASSERT_TRUE(a.handled && a.ok) << a.text;
    EXPECT_EQ(a.text.size(), 66u);
  }
  auto bytes = call("get_certificate_fingerprint", std::nullopt, true);
  EXPECT_TRUE(bytes.ok) << bytes.text;
}

// Discovery that could not start answers its failure instead of an empty list, which the page would show as
// a search that never ends; before any start the list is just empty.
TEST(Dispatcher, NearbyDevicesAnswerWhyDiscoveryIsNotRunning) {
  zelk::shell::services own;
  auto answer_of = [&own] {
    // The callback writes to this local by reference, so the reply has to arrive before
    // invoke_handler returns.
    answer got;
    zelk::shell::invoke_handler(own, make_call("get_nearby_devices", std::nullopt),
                                [&got](zelk::result<std::string> r) {
                                  got.handled = true;
                                  got.ok = r.ok();
                                  got.text = r.ok() ? *r : r.error_text();
                                });
    return got;
  };
  auto before = answer_of();
  ASSERT_TRUE(before.handled);
  EXPECT_TRUE(before.ok);
  EXPECT_EQ(before.text, "[]");
  // A socket path that does not exist makes start fail whether or not the machine runs a system
  // bus. It has to be set before start, and it stays set for the rest of the process.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zelk-test-bus.sock", 1);
  ASSERT_FALSE(own.connectivity.discovery.start("10.0.0.1").ok());
  auto after = answer_of();
  ASSERT_TRUE(after.handled);
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.text, "Discovery unavailable: Daemon not running");
}

// Headless test shell: the program's start-up minus the window, driven by JSON lines on stdin.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "json/record.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"

namespace {

std::mutex out_mutex;

// Text and newline go out under one lock, so answers and events written from different threads
// never mix within a line.
void write_line(const std::string& line) {
  std::lock_guard g(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The id and a successful result are spliced in as they are, so both must already be JSON text: id
// 7 with result true gives {"id":7,"ok":true}. Only the error is plain text and gets quoted here.
void answer(const std::string& id, const zelk::result<std::string>& r) {
  if (r)
    write_line("{\"id\":" + id + ",\"ok\":" + *r + "}");
  else
    write_line("{\"id\":" + id + ",\"error\":" + zelk::json::quote(r.error_text()) + "}");
}

// The test shell's own command, never the program's: a session issued as if pairing had succeeded, so a
// suite can speak as a paired desktop or browser without pairing first.
constexpr std::string_view issue_session_command = "test_issue_session";

zelk::result<std::string> issue_session(zelk::shell::services& stores, const zelk::json::value* args) {
  const zelk::json::value* kind = args ? args->find("kind") : nullptr;
  if (!kind || !kind->is_string() || (kind->as_string() != "desktop" && kind->as_string() != "browser"))
    return zelk::fail("test_issue_session: args {\"kind\": \"desktop\" | \"browser\"}");
  auto token = stores.connectivity.sessions.issue(kind->as_string() == "desktop"
                                                      ? zelk::connectivity::session_kind::desktop
                                                      : zelk::connectivity::session_kind::browser);
  if (!token) return zelk::fail("test_issue_session: the session registry is full");
  // Quoted because answer() inserts the result unescaped.
  return zelk::json::quote(*token);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // Never destroyed: command tasks may still run when the process ends.
  auto* stores = new zelk::shell::services();
  // Set before the services start, so events sent during start-up are written too.
  stores->transfer.events.set_sink([](std::string_view name, const std::string& payload) {
    write_line("{\"event\":" + zelk::json::quote(name) + ",\"payload\":" + payload + "}");
  });
  zelk::shell::start_services(*stores);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = zelk::json::parse(line);
    // v, id and cmd point into parsed. A line that does not parse leaves all three null and is
    // answered with id null.
    const zelk::json::value* v = parsed ? &*parsed : nullptr;
    const zelk::json::value* id = v ? v->find("id") : nullptr;
    const zelk::json::value* cmd = v ? v->find("cmd") : nullptr;
    std::string id_text = id ? zelk::json::write_value(*id) : "null";
    if (!cmd || !cmd->is_string()) {
      answer(id_text, zelk::fail("test shell: each line must be {\"id\":N,\"cmd\":\"name\",\"args\":{...}}"));
      continue;
    }
    if (cmd->as_string() == issue_session_command) {
      answer(id_text, issue_session(*stores, v->find("args")));
      continue;
    }
    zelk::shell::command_call call;
    call.name = cmd->as_string();
    const zelk::json::value* bytes = v->find("bytes");
    call.bytes_payload = bytes && bytes->is_bool() && bytes->as_bool();
    if (const zelk::json::value* args = v->find("args")) call.args = *args;
    // Copied because call is moved away before the name is needed for the error below.
    std::string name = call.name;
    // id_text is captured by value, since the answer may come after this loop iteration has ended.
    bool handled = zelk::shell::invoke_handler(*stores, std::move(call), [id_text](zelk::result<std::string> r) {
      answer(id_text, r);
    });
    if (!handled) answer(id_text, zelk::fail("Command " + name + " not found"));
  }
  std::fflush(stdout);
  // Skips static destructors and exit handlers, which running command tasks could collide with. It
  // does not flush stdio either, hence the fflush before it.
  _exit(0);
}

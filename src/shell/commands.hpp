// The bodies of the page's commands and how they read their arguments.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "json/record.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/services.hpp"

namespace zelk::shell {

// Commands reach the run's stores through the context the dispatcher hands them.
using inline_command = result<std::string> (*)(services&, const command_call&);
using task_command = runtime::task<result<std::string>> (*)(services&, command_call);

// Reads one argument by key with no coercion; the error is the full "invalid args" text.
template <class T>
result<T> read_arg(const command_call& call, std::string_view key) {
  // A bytes payload has no named members, so this case is told apart first; otherwise the page
  // would be told that a key is missing.
  if (call.bytes_payload) {
    std::string detail = "command " + call.name + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload";
    return fail(invalid_args_text(key, call.name, detail));
  }
  // A call without an argument object is treated like one that lacks the key. A key that is
  // present with the value null is not missing: it goes on to read_value, which decides whether T
  // accepts it.
  const json::value* member = call.args ? call.args->find(key) : nullptr;
  if (!member) {
    std::string detail = "command " + call.name + " missing required key " + std::string(key);
    return fail(invalid_args_text(key, call.name, detail));
  }
  // The reader's own message becomes the detail, so the page sees the key, the command and the
  // reason in one text.
  auto read = json::read_value<T>(*member);
  if (!read) return fail(invalid_args_text(key, call.name, read.error_text()));
  return std::move(*read);
}

// Being inline, this is one shared object however many sources include the header.
inline const std::string not_implemented_text = "Not implemented";

// A command's signature must match inline_command or task_command exactly, since function pointers
// do not convert between the two.
result<std::string> cmd_greet(services&, const command_call&);
result<std::string> cmd_share_files(services&, const command_call&);
result<std::string> cmd_get_local_ip(services&, const command_call&);
// Commands returning a task take command_call by value, so that the arguments live in the
// coroutine's frame while it is suspended.
runtime::task<result<std::string>> cmd_connect_peer(services&, command_call);
runtime::task<result<std::string>> cmd_switch_network(services&, command_call);
runtime::task<result<std::string>> cmd_get_peer_files(services&, command_call);
runtime::task<result<std::string>> cmd_send_peer_file(services&, command_call);
result<std::string> cmd_cancel_transfer(services&, const command_call&);
runtime::task<result<std::string>> cmd_disconnect_peer(services&, command_call);
runtime::task<result<std::string>> cmd_send_peer_batch(services&, command_call);
result<std::string> cmd_get_nearby_devices(services&, const command_call&);
runtime::task<result<std::string>> cmd_download_peer_file(services&, command_call);
result<std::string> cmd_respond_to_request(services&, const command_call&);
result<std::string> cmd_get_connected_peers(services&, const command_call&);
runtime::task<result<std::string>> cmd_scan_transfer_batch(services&, command_call);
result<std::string> cmd_get_active_transfers(services&, const command_call&);
result<std::string> cmd_get_network_adapters(services&, const command_call&);
result<std::string> cmd_get_certificate_fingerprint(services&, const command_call&);
result<std::string> cmd_generate_pairing_code(services&, const command_call&);
result<std::string> cmd_get_incoming_requests(services&, const command_call&);

}  // namespace zelk::shell

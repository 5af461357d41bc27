// The bodies of the page's commands and how they read their arguments.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "json/record.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/dispatcher.hpp"

namespace zelk::shell {

using inline_command = result<std::string> (*)(const command_call&);
using task_command = runtime::task<result<std::string>> (*)(command_call);

// Reads one argument by key with no coercion; the error is the full "invalid args" text.
template <class T>
result<T> read_arg(const command_call& call, std::string_view key) {
  if (call.bytes_payload) {
    std::string detail = "command " + call.name + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload";
    return fail(invalid_args_text(key, call.name, detail));
  }
  const json::value* member = call.args ? call.args->find(key) : nullptr;
  if (!member) {
    return fail(invalid_args_text(key, call.name, "command " + call.name + " missing required key " + std::string(key)));
  }
  auto read = json::read_value<T>(*member);
  if (!read) return fail(invalid_args_text(key, call.name, read.error_text()));
  return std::move(*read);
}

inline const std::string not_implemented_text = "Not implemented";

result<std::string> cmd_greet(const command_call&);
result<std::string> cmd_share_files(const command_call&);
result<std::string> cmd_get_local_ip(const command_call&);
runtime::task<result<std::string>> cmd_connect_peer(command_call);
runtime::task<result<std::string>> cmd_switch_network(command_call);
runtime::task<result<std::string>> cmd_get_peer_files(command_call);
runtime::task<result<std::string>> cmd_send_peer_file(command_call);
result<std::string> cmd_cancel_transfer(const command_call&);
runtime::task<result<std::string>> cmd_disconnect_peer(command_call);
runtime::task<result<std::string>> cmd_send_peer_batch(command_call);
result<std::string> cmd_get_nearby_devices(const command_call&);
runtime::task<result<std::string>> cmd_download_peer_file(command_call);
result<std::string> cmd_respond_to_request(const command_call&);
result<std::string> cmd_get_connected_peers(const command_call&);
runtime::task<result<std::string>> cmd_scan_transfer_batch(command_call);
result<std::string> cmd_get_active_transfers(const command_call&);
result<std::string> cmd_get_network_adapters(const command_call&);
result<std::string> cmd_get_certificate_fingerprint(const command_call&);
result<std::string> cmd_generate_pairing_code(const command_call&);
result<std::string> cmd_get_incoming_requests(const command_call&);

}  // namespace zelk::shell

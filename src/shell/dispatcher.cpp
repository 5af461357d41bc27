// Command table, argument reading and the two ways of running a command.
#include "shell/dispatcher.hpp"

#include <array>
#include <vector>

#include "shell/commands.hpp"
#include "runtime/runtime.hpp"

namespace zelk::shell {

namespace {

enum class runs { inline_call, task_call };

struct command_entry {
  std::string_view name;
  runs how;
  inline_command run_inline;
  task_command run_task;
};

const std::vector<command_entry>& command_table() {
  static const std::vector<command_entry> table = {
      {"greet", runs::inline_call, cmd_greet, nullptr},
      {"share_files", runs::inline_call, cmd_share_files, nullptr},
      {"get_local_ip", runs::inline_call, cmd_get_local_ip, nullptr},
      {"connect_peer", runs::task_call, nullptr, cmd_connect_peer},
      {"switch_network", runs::task_call, nullptr, cmd_switch_network},
      {"get_peer_files", runs::task_call, nullptr, cmd_get_peer_files},
      {"send_peer_file", runs::task_call, nullptr, cmd_send_peer_file},
      {"cancel_transfer", runs::inline_call, cmd_cancel_transfer, nullptr},
      {"disconnect_peer", runs::task_call, nullptr, cmd_disconnect_peer},
      {"send_peer_batch", runs::task_call, nullptr, cmd_send_peer_batch},
      {"get_nearby_devices", runs::inline_call, cmd_get_nearby_devices, nullptr},
      {"download_peer_file", runs::task_call, nullptr, cmd_download_peer_file},
      {"respond_to_request", runs::inline_call, cmd_respond_to_request, nullptr},
      {"get_connected_peers", runs::inline_call, cmd_get_connected_peers, nullptr},
      {"scan_transfer_batch", runs::task_call, nullptr, cmd_scan_transfer_batch},
      {"get_active_transfers", runs::inline_call, cmd_get_active_transfers, nullptr},
      {"get_network_adapters", runs::inline_call, cmd_get_network_adapters, nullptr},
      {"get_certificate_fingerprint", runs::inline_call, cmd_get_certificate_fingerprint, nullptr},
      {"generate_pairing_code", runs::inline_call, cmd_generate_pairing_code, nullptr},
      {"get_incoming_requests", runs::inline_call, cmd_get_incoming_requests, nullptr},
  };
  return table;
}

runtime::task<void> run_task_command(task_command run, services& context, command_call call, command_reply reply) {
  auto answer = co_await run(context, std::move(call));
  reply(std::move(answer));
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

bool invoke_handler(services& context, command_call call, command_reply reply) {
  for (const auto& entry : command_table()) {
    if (entry.name != call.name) continue;
    if (entry.how == runs::inline_call) {
      reply(entry.run_inline(context, call));
    } else {
      runtime::spawn_detached(run_task_command(entry.run_task, context, std::move(call), std::move(reply)));
    }
    return true;
  }
  return false;
}

}  // namespace zelk::shell

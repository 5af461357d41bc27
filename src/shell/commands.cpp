// Command bodies over the network side, identity and the stores of the subsystems.
#include "shell/commands.hpp"

#include <vector>

#include "connectivity/discovery.hpp"
#include "connectivity/identity.hpp"
#include "connectivity/network.hpp"
#include "connectivity/peers.hpp"
#include "connectivity/sessions.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "sharing/active_transfers.hpp"
#include "sharing/peer_client.hpp"
#include "sharing/services.hpp"
#include "transfer/approvals.hpp"
#include "transfer/batch_scan.hpp"
#include "transfer/batch_sender.hpp"
#include "transfer/resume.hpp"
#include "transfer/sender.hpp"

namespace zelk::shell {

namespace {

// Turns the page's commands into calls on the stores held by services and returns each answer as
// JSON text. Each body that takes arguments reads them through read_arg and stops at the first one
// that fails, before it touches a store. Commands that may wait are coroutines and take the call
// by value, while the rest answer directly from a const reference. Failures are passed on as the
// result's error, never as JSON, and successful values are either serialized here or come
// ready-made from the subsystem.
result<std::string> json_string(const std::string& text) { return json::quote(text); }

// One entry of get_network_adapters; the adapter itself is the platform's, which knows no JSON.
struct adapter_answer {
  std::string name;
  std::string ip;
  static constexpr std::string_view record_name = "NetworkAdapter";
  static constexpr auto fields =
      std::make_tuple(json::field("name", &adapter_answer::name), json::field("ip", &adapter_answer::ip));
};

}  // namespace

result<std::string> cmd_greet(services&, const command_call& call) {
  auto name = read_arg<std::string>(call, "name");
  if (!name) return name.take_error();
  return json_string("Welcome to ZELK Transfer, " + *name + "!");
}

// The answer is the number that sharing::share_files returns, and its decimal digits are already
// valid JSON, so it needs no quoting.
result<std::string> cmd_share_files(services& s, const command_call& call) {
  auto paths = read_arg<std::vector<std::string>>(call, "paths");
  if (!paths) return paths.take_error();
  return std::to_string(sharing::share_files(s.sharing.files, *paths));
}

result<std::string> cmd_get_local_ip(services&, const command_call&) {
  auto ip = connectivity::detect_local_ip();
  if (!ip) return ip.take_error();
  return json_string(*ip);
}

// The coroutine owns its copy of the call, because a reference to the caller's object could dangle
// once it suspends. The services are held by reference and must outlive the task. Both arguments
// are checked before any connection is tried, and the strings are moved out since the call is not
// read again.
runtime::task<result<std::string>> cmd_connect_peer(services& s, command_call call) {
  auto id = read_arg<std::string>(call, "id");
  if (!id) co_return id.take_error();
  auto pairing = read_arg<std::string>(call, "pairing");
  if (!pairing) co_return pairing.take_error();
  auto peer = co_await s.connectivity.peers.connect(std::move(*id), std::move(*pairing));
  if (!peer) co_return peer.take_error();
  co_return json::write(*peer);
}

runtime::task<result<std::string>> cmd_switch_network(services& s, command_call call) {
  auto ip = read_arg<std::string>(call, "ip");
  if (!ip) co_return ip.take_error();
  // On success, start yields text rather than a record, so it is quoted here; on failure its error
  // goes to the page unchanged.
  auto started = co_await s.connectivity.network.start(*ip);
  if (!started) co_return started.take_error();
  co_return json_string(*started);
}

runtime::task<result<std::string>> cmd_get_peer_files(services& s, command_call call) {
  auto id = read_arg<std::string>(call, "id");
  if (!id) co_return id.take_error();
  // The awaited result already has this command's type, so both its text and its error pass
  // through with no further encoding.
  co_return co_await sharing::get_peer_files(s.connectivity.peers, std::move(*id));
}

runtime::task<result<std::string>> cmd_send_peer_file(services& s, command_call call) {
  auto id = read_arg<std::string>(call, "id");
  if (!id) co_return id.take_error();
  auto path = read_arg<std::string>(call, "path");
  if (!path) co_return path.take_error();
  auto sent = co_await transfer::send_peer_file(s.transfer, std::move(*id), std::move(*path));
  if (!sent) co_return sent.take_error();
  co_return transfer::write_send_file_result(*sent);
}

// The id is read as a uuid, so malformed text is refused as an invalid argument before the
// transfer table is consulted.
result<std::string> cmd_cancel_transfer(services& s, const command_call& call) {
  auto id = read_arg<uuid>(call, "id");
  if (!id) return id.take_error();
  return sharing::cancel_transfer(s.sharing.active_transfers, *id);
}

runtime::task<result<std::string>> cmd_disconnect_peer(services& s, command_call call) {
  auto id = read_arg<std::string>(call, "id");
  if (!id) co_return id.take_error();
  auto done = co_await s.connectivity.peers.disconnect(std::move(*id));
  if (!done) co_return done.take_error();
  // There is nothing to report, but the answer must still be JSON, so success is the literal null.
  co_return std::string("null");
}

// Unlike cmd_send_peer_file, this takes a list under the key "paths"; a single string there is
// refused because read_arg does not coerce.
runtime::task<result<std::string>> cmd_send_peer_batch(services& s, command_call call) {
  auto id = read_arg<std::string>(call, "id");
  if (!id) co_return id.take_error();
  auto paths = read_arg<std::vector<std::string>>(call, "paths");
  if (!paths) co_return paths.take_error();
  auto sent = co_await transfer::send_peer_batch(s.transfer, std::move(*id), std::move(*paths));
  if (!sent) co_return sent.take_error();
  co_return transfer::write_send_batch_result(*sent);
}

result<std::string> cmd_get_nearby_devices(services& s, const command_call&) {
  // An empty list would read as "searching" for ever; the page shows this text as a discovery error.
  if (auto unavailable = s.connectivity.discovery.unavailable()) return fail(std::move(*unavailable));
  return json::write(s.connectivity.discovery.list());
}

runtime::task<result<std::string>> cmd_download_peer_file(services& s, command_call call) {
  auto id = read_arg<std::string>(call, "id");
  if (!id) co_return id.take_error();
  auto file_id = read_arg<std::string>(call, "fileId");
  if (!file_id) co_return file_id.take_error();
  auto transfer_id = read_arg<uuid>(call, "transferId");
  if (!transfer_id) co_return transfer_id.take_error();
  // The services are lent as pointers into s, and the folder is given as a function, so it is
  // worked out when the download asks for it, not at this point. The lambda captures s by
  // reference, which is one more reason s must outlive the task.
  sharing::download_services with{&s.sharing.active_transfers, &s.connectivity.peers, &s.transfer.events,
                                  [&s] { return platform::receive_base_folder(s.transfer.downloads_folder); }, {}};
  co_return co_await sharing::download_peer_file(std::move(with), std::move(*id), std::move(*file_id),
                                                 *transfer_id);
}

// Both the id and the decision are read before the approvals store is touched, so a call lacking
// "accept" leaves the request unanswered. The page gets back the request that respond_to_request
// returns.
result<std::string> cmd_respond_to_request(services& s, const command_call& call) {
  auto id = read_arg<uuid>(call, "id");
  if (!id) return id.take_error();
  auto accept = read_arg<bool>(call, "accept");
  if (!accept) return accept.take_error();
  auto answered = transfer::respond_to_request(s.transfer.approvals, *id, *accept);
  if (!answered) return answered.take_error();
  return transfer::write_incoming_request(*answered);
}

result<std::string> cmd_get_connected_peers(services& s, const command_call&) {
  return json::write(s.connectivity.peers.list());
}

runtime::task<result<std::string>> cmd_scan_transfer_batch(services&, command_call call) {
  auto paths = read_arg<std::vector<std::string>>(call, "paths");
  if (!paths) co_return paths.take_error();
  // The walk blocks on the file system, so it runs on the blocking pool.
  auto scan = [paths = std::move(*paths)] { return transfer::scan_batch(paths); };
  // The lambda owns the path list, so the pool thread does not depend on this coroutine's
  // argument. Awaiting it leaves the calling thread free during the walk.
  auto scanned = co_await runtime::blocking(std::move(scan));
  if (!scanned) co_return scanned.take_error();
  co_return transfer::write_batch_scan(*scanned);
}

result<std::string> cmd_get_active_transfers(services& s, const command_call&) {
  return sharing::get_active_transfers(s.sharing.active_transfers);
}

// The platform's adapters are copied into adapter_answer records because only those carry the
// field list that json::write needs. The strings are moved, as the local list is dropped
// afterwards.
result<std::string> cmd_get_network_adapters(services&, const command_call&) {
  auto adapters = connectivity::list_network_adapters();
  if (!adapters) return adapters.take_error();
  std::vector<adapter_answer> answer;
  answer.reserve(adapters->size());
  for (auto& a : *adapters) answer.push_back(adapter_answer{std::move(a.name), std::move(a.ip)});
  return json::write(answer);
}

result<std::string> cmd_get_certificate_fingerprint(services& s, const command_call&) {
  auto identity = s.connectivity.identity();
  if (!identity) return identity.take_error();
  // Only the fingerprint leaves this function; the rest of the identity is not put into the
  // answer.
  return json_string(identity->get().fingerprint);
}

// The code goes out as a JSON string, so one such as "004217" keeps its leading zeros, which a
// number would lose.
result<std::string> cmd_generate_pairing_code(services& s, const command_call&) {
  return json_string(s.connectivity.pairing_code());
}

result<std::string> cmd_get_incoming_requests(services& s, const command_call&) {
  return transfer::write_incoming_requests(transfer::get_incoming_requests(s.transfer.approvals));
}

}  // namespace zelk::shell

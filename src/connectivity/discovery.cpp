// mDNS/DNS-SD through the Avahi daemon: one advertised instance, one browse, and the table of nearby desktops.
#include "connectivity/discovery.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "connectivity/network.hpp"
#include "json/uuid.hpp"
#include "platform/platform.hpp"
#include "runtime/fatal.hpp"
#include "runtime/log.hpp"
#include "runtime/write_once.hpp"

namespace zelk::connectivity {
namespace {

// Avahi takes the service type without the ".local." that the wire form carries.
constexpr const char* service_type = "_zelktransfer._tcp";
constexpr const char* service_domain = "local";
constexpr const char* instance_prefix = "ZELK-";
constexpr const char* host_prefix = "zelk-";
constexpr const char* host_suffix = ".local";
constexpr std::uint16_t advertised_port = service_port;
constexpr const char* fallback_computer_name = "ZELK Desktop";
constexpr const char* advertised_os = "linux";
constexpr const char* protocol_version = "1";
constexpr const char* unknown_name = "Unknown device";
constexpr const char* unknown_os = "unknown";
constexpr auto withdrawal_wait = std::chrono::seconds(2);
constexpr std::size_t txt_string_max = 255;  // one TXT string carries a one-byte length
constexpr const char* unavailable_prefix = "Discovery unavailable: ";

// ---- browse events ------------------------------------------------------------------------------------------

struct resolved_event {
  std::string full_name;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  platform::txt_strings txt;
};

struct removed_event {
  std::string full_name;
};

using browse_event = std::variant<resolved_event, removed_event>;

// From the responder's thread to the browse thread; a closed channel still hands out what it holds, and
// says why it was closed (empty when its owner closed it on purpose).
class event_channel {
 public:
  void push(browse_event event) {
    {
      std::lock_guard guard(lock_);
      if (closed_) return;
      queue_.push_back(std::move(event));
    }
    ready_.notify_one();
  }

  void close(std::string reason = {}) {
    {
      std::lock_guard guard(lock_);
      if (!closed_) reason_ = std::move(reason);
      closed_ = true;
    }
    ready_.notify_all();
  }

  std::string reason() {
    std::lock_guard guard(lock_);
    return reason_;
  }

  std::optional<browse_event> receive() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    browse_event event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<browse_event> queue_;
  bool closed_ = false;
  std::string reason_;
};

// ---- the advertised record ----------------------------------------------------------------------------------

struct service_record {
  std::string instance_name;
  std::string host_name;
  std::string full_name;
  AvahiAddress address{};
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value", in the order they are announced
};

std::string avahi_text(int code) { return avahi_strerror(code); }

// Joins instance, type and domain as the responder names them, with the DNS root dot.
result<std::string> join_full_name(const char* name, const char* type, const char* domain) {
  char joined[AVAHI_DOMAIN_NAME_MAX] = {};
  if (int rc = avahi_service_name_join(joined, sizeof joined, name, type, domain); rc < 0) return fail(avahi_text(rc));
  return std::string(joined) + ".";
}

result<service_record> build_service_record(const std::string& instance_name, const std::string& host_name,
                                            const std::string& ip, const std::string& computer) {
  service_record record;
  if (!avahi_is_valid_service_name(instance_name.c_str())) return fail(avahi_text(AVAHI_ERR_INVALID_SERVICE_NAME));
  if (!avahi_is_valid_fqdn(host_name.c_str())) return fail(avahi_text(AVAHI_ERR_INVALID_HOST_NAME));
  if (!avahi_address_parse(ip.c_str(), AVAHI_PROTO_INET, &record.address)) {
    return fail(avahi_text(AVAHI_ERR_INVALID_ADDRESS));
  }
  auto full_name = join_full_name(instance_name.c_str(), service_type, service_domain);
  if (!full_name) return full_name.take_error();

  record.instance_name = instance_name;
  record.host_name = host_name;
  record.full_name = std::move(*full_name);
  record.port = advertised_port;
  record.txt = {"id=" + device_id(), "name=" + computer, std::string("os=") + advertised_os,
                std::string("protocol=") + protocol_version};
  for (const std::string& entry : record.txt) {
    if (entry.size() > txt_string_max) return fail(avahi_text(AVAHI_ERR_INVALID_RECORD));
  }
  return record;
}

// ---- the responder ------------------------------------------------------------------------------------------

// Holds the responder's own lock; Avahi objects may only be touched from outside its thread under it.
class poll_lock {
 public:
  explicit poll_lock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~poll_lock() { avahi_threaded_poll_unlock(poll_); }
  poll_lock(const poll_lock&) = delete;
  poll_lock& operator=(const poll_lock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// The Avahi client on its threaded poll (the responder's thread). Browse results arrive per interface and
// protocol; this class folds them into one resolved event per instance before they reach the browse thread.
class responder {
 public:
  static result<std::unique_ptr<responder>> create() {
    std::unique_ptr<responder> self(new responder());
    self->poll_ = avahi_threaded_poll_new();
    if (!self->poll_) return fail(avahi_text(AVAHI_ERR_NO_MEMORY));
    int error = 0;
    self->client_ = avahi_client_new(avahi_threaded_poll_get(self->poll_), static_cast<AvahiClientFlags>(0),
                                     &responder::on_client, self.get(), &error);
    if (!self->client_) return fail(avahi_text(error));
    if (int rc = avahi_threaded_poll_start(self->poll_); rc < 0) return fail(avahi_text(rc));
    self->running_ = true;
    return self;
  }

  ~responder() {
    if (running_) avahi_threaded_poll_stop(poll_);
    withdrawals_.clear();  // their promises break: a waiter learns that no reply will come
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
    if (events_) events_->close();
  }

  responder(const responder&) = delete;
  responder& operator=(const responder&) = delete;

  result<std::shared_ptr<event_channel>> browse() {
    poll_lock guard(poll_);
    events_ = std::make_shared<event_channel>();
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service_type, nullptr,
                                         static_cast<AvahiLookupFlags>(0), &responder::on_browse, this);
    if (!browser_) {
      events_.reset();
      return fail(avahi_text(avahi_client_errno(client_)));
    }
    return events_;
  }

  result<void> register_service(const service_record& record) {
    poll_lock guard(poll_);
    AvahiEntryGroup* group = avahi_entry_group_new(client_, &responder::on_group, nullptr);
    if (!group) return fail(avahi_text(avahi_client_errno(client_)));
    auto refuse = [&](int code) -> result<void> {
      std::string text = avahi_text(code);
      avahi_entry_group_free(group);
      return fail(std::move(text));
    };
    // The daemon already answers the reverse lookup of this address with its own host name.
    int rc = avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                           record.host_name.c_str(), &record.address);
    if (rc < 0) return refuse(rc);
    // The list is built by prepending and the D-Bus hand-over reverses it again, so adding the strings front to
    // back is what puts them on the wire in this order.
    AvahiStringList* txt = nullptr;
    for (const std::string& entry : record.txt) txt = avahi_string_list_add(txt, entry.c_str());
    rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                              static_cast<AvahiPublishFlags>(0), record.instance_name.c_str(),
                                              service_type, nullptr, record.host_name.c_str(), record.port, txt);
    avahi_string_list_free(txt);
    if (rc < 0) return refuse(rc);
    if (rc = avahi_entry_group_commit(group); rc < 0) return refuse(rc);
    groups_[record.full_name] = group;
    return {};
  }

  // Hands the withdrawal to the responder's thread; the future is set once the daemon confirmed it, and
  // breaks if the responder stops first.
  result<std::future<void>> unregister(const std::string& full_name) {
    poll_lock guard(poll_);
    auto found = groups_.find(full_name);
    if (found == groups_.end()) return fail(avahi_text(AVAHI_ERR_NOT_FOUND));
    auto request = std::make_unique<withdrawal>();
    request->owner = this;
    request->group = found->second;
    std::future<void> reply = request->done.get_future();
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    request->timer = api->timeout_new(api, &now, &responder::on_withdraw, request.get());
    groups_.erase(found);
    if (!request->timer) {
      avahi_entry_group_free(request->group);
      return fail(avahi_text(AVAHI_ERR_NO_MEMORY));
    }
    withdrawals_.push_back(std::move(request));
    return reply;
  }

 private:
  struct withdrawal {
    responder* owner = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* timer = nullptr;
    std::promise<void> done;
  };

  using path_key = std::pair<AvahiIfIndex, AvahiProtocol>;

  // What the responder's thread knows of one browsed instance.
  struct instance {
    std::map<path_key, AvahiServiceResolver*> resolvers;
    platform::resolved_instance resolution;
  };

  responder() = default;

  static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
    // Without the daemon nothing more will arrive; the browse thread ends when the channel closes.
    auto* me = static_cast<responder*>(self);
    if (state == AVAHI_CLIENT_FAILURE && me->events_) me->events_->close(avahi_text(avahi_client_errno(client)));
  }

  static void on_group(AvahiEntryGroup*, AvahiEntryGroupState, void*) {}

  static void on_withdraw(AvahiTimeout* timer, void* data) {
    auto* request = static_cast<withdrawal*>(data);
    responder* me = request->owner;
    avahi_entry_group_free(request->group);  // returns once the daemon has dropped the records
    request->done.set_value();
    const AvahiPoll* api = avahi_threaded_poll_get(me->poll_);
    api->timeout_free(timer);
    std::erase_if(me->withdrawals_, [&](const std::unique_ptr<withdrawal>& w) { return w.get() == request; });
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* self) {
    auto* me = static_cast<responder*>(self);
    switch (event) {
      case AVAHI_BROWSER_NEW: me->path_appeared(interface, protocol, name, type, domain); break;
      case AVAHI_BROWSER_REMOVE: me->path_gone(interface, protocol, name, type, domain); break;
      case AVAHI_BROWSER_FAILURE:
        if (me->events_) me->events_->close(avahi_text(avahi_client_errno(me->client_)));
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
    }
  }

  static void on_resolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char*, const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* self) {
    auto* me = static_cast<responder*>(self);
    auto full_name = join_full_name(name, type, domain);
    if (!full_name) return;
    auto found = me->instances_.find(*full_name);
    if (found == me->instances_.end()) return;
    instance& known = found->second;
    if (event == AVAHI_RESOLVER_FOUND && address) {
      platform::service_resolution resolution;
      resolution.address = address_text(*address, interface);
      resolution.port = port;
      for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
        resolution.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                                    avahi_string_list_get_size(item));
      }
      known.resolution.resolved(interface, protocol, std::move(resolution));
      me->announce(*full_name, known);
    } else if (known.resolution.forget(interface, protocol) && !known.resolution.empty()) {
      me->announce(*full_name, known);  // a path that no longer resolves takes its address away
    }
  }

  static std::string address_text(const AvahiAddress& address, AvahiIfIndex interface) {
    if (address.proto == AVAHI_PROTO_INET6) {
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), address.data.ipv6.address, bytes.size());
      return platform::ipv6_address_text(bytes, interface > 0 ? static_cast<std::uint32_t>(interface) : 0);
    }
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &address.data.ipv4.address, bytes.size());  // network order already
    return platform::ipv4_address_text(bytes);
  }

  void path_appeared(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                     const char* domain) {
    auto full_name = join_full_name(name, type, domain);
    if (!full_name) return;
    instance& known = instances_[*full_name];
    const path_key key{interface, protocol};
    if (known.resolvers.contains(key)) return;
    // A resolver that cannot be made leaves the path without addresses, but its removal is still tracked.
    known.resolvers[key] =
        avahi_service_resolver_new(client_, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                   static_cast<AvahiLookupFlags>(0), &responder::on_resolve, this);
  }

  void path_gone(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                 const char* domain) {
    auto full_name = join_full_name(name, type, domain);
    if (!full_name) return;
    auto found = instances_.find(*full_name);
    if (found == instances_.end()) return;
    instance& known = found->second;
    const path_key key{interface, protocol};
    if (auto resolver = known.resolvers.find(key); resolver != known.resolvers.end()) {
      if (resolver->second) avahi_service_resolver_free(resolver->second);
      known.resolvers.erase(resolver);
    }
    const bool had_addresses = known.resolution.forget(interface, protocol);
    if (known.resolvers.empty()) {
      instances_.erase(found);
      if (events_) events_->push(removed_event{*full_name});
    } else if (had_addresses && !known.resolution.empty()) {
      announce(*full_name, known);
    }
  }

  void announce(const std::string& full_name, const instance& known) {
    if (!events_) return;
    const platform::service_resolution& latest = known.resolution.latest();
    events_->push(resolved_event{full_name, latest.port, known.resolution.addresses(), latest.txt});
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool running_ = false;
  // Everything below is touched only on the responder's thread or under poll_lock.
  AvahiServiceBrowser* browser_ = nullptr;
  std::shared_ptr<event_channel> events_;
  std::map<std::string, instance> instances_;
  std::map<std::string, AvahiEntryGroup*> groups_;
  std::vector<std::unique_ptr<withdrawal>> withdrawals_;
};

// ---- the run's state -----------------------------------------------------------------------------------------

struct device_table {
  std::mutex lock;
  std::map<std::string, nearby_device> devices;  // by the instance's full name
  bool browsing = false;                         // a browse thread reads the responder's events
  std::optional<std::string> failure;            // why discovery is not running, once a start was tried
};

struct discovery_state {
  std::string instance_name;
  std::optional<std::string> registered_name;
  std::unique_ptr<responder> daemon;
  std::shared_ptr<device_table> devices;
};

void browse_loop(std::string own_id, std::shared_ptr<event_channel> events, std::shared_ptr<device_table> table) {
  while (std::optional<browse_event> event = events->receive()) {
    if (auto* resolved = std::get_if<resolved_event>(&*event)) {
      auto device = detail::device_from_resolution(resolved->txt, std::move(resolved->addresses), resolved->port,
                                                   own_id);
      if (!device) continue;
      log::line("[ZELK Discovery] Found: " + device->name);
      std::vector<std::string> superseded;
      {
        std::lock_guard guard(table->lock);
        superseded = detail::record_announcement(table->devices, resolved->full_name, std::move(*device));
      }
      for (const std::string& name : superseded) log::line("[ZELK Discovery] Superseded: " + name);
    } else {
      const auto& removed = std::get<removed_event>(*event);
      {
        std::lock_guard guard(table->lock);
        table->devices.erase(removed.full_name);
      }
      log::line("[ZELK Discovery] Removed: " + removed.full_name);
    }
  }
  // The responder is gone (its daemon stopped, or the browse failed) unless its owner closed the channel.
  std::string reason = events->reason();
  if (reason.empty()) return;
  std::string failure = unavailable_prefix + reason;
  {
    std::lock_guard guard(table->lock);
    table->browsing = false;
    table->failure = failure;
  }
  log::line("[ZELK Discovery] Error: " + failure);
}

void record_failure(device_table& table, const std::string& reason) {
  std::lock_guard guard(table.lock);
  table.browsing = false;
  table.failure = unavailable_prefix + reason;
}

result<void> set_up(std::optional<discovery_state>& state, std::shared_ptr<device_table> devices) {
  auto daemon = responder::create();
  if (!daemon) return daemon.take_error();
  auto events = (*daemon)->browse();
  if (!events) return events.take_error();
  {
    // A fresh browse finds every instance again; what an ended one listed may have gone meanwhile.
    std::lock_guard guard(devices->lock);
    devices->devices.clear();
    devices->browsing = true;
    devices->failure.reset();
  }
  try {
    std::thread(browse_loop, device_id(), *events, devices).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn the browse thread: ") + e.what());
  }
  state = discovery_state{instance_prefix + device_id(), std::nullopt, std::move(*daemon), std::move(devices)};
  return {};
}

}  // namespace

struct discovery_service::store {
  // Held by start, which may wait up to 2 s; the table has its own lock, so readers of the table (an inline
  // command) never wait behind a start.
  std::mutex lock;
  std::optional<discovery_state> state;
  const std::shared_ptr<device_table> devices = std::make_shared<device_table>();
};

discovery_service::discovery_service() : store_(std::make_unique<store>()) {}

// The responder stops and closes the browse channel; the browse thread then ends on its own.
discovery_service::~discovery_service() = default;

const std::string& device_id() {
  static write_once<std::string> id;
  return id.get_or_make([] { return uuid::v4().simple(); });
}

result<void> discovery_service::start(const std::string& ip) {
  store& shared = *store_;
  std::lock_guard guard(shared.lock);
  if (shared.state) {
    bool browsing = false;
    {
      std::lock_guard table_guard(shared.devices->lock);
      browsing = shared.devices->browsing;
    }
    // The responder lost its daemon: set everything up again rather than advertise through a dead client.
    if (!browsing) shared.state.reset();
  }
  if (!shared.state) {
    if (auto ready = set_up(shared.state, shared.devices); !ready) {
      record_failure(*shared.devices, ready.error_text());
      return ready;
    }
  }
  discovery_state& state = *shared.state;

  const std::string computer = platform::computer_name().value_or(fallback_computer_name);
  const std::string host_name = host_prefix + device_id() + host_suffix;
  auto record = build_service_record(state.instance_name, host_name, ip, computer);
  if (!record) return record.take_error();

  if (std::optional<std::string> previous = std::exchange(state.registered_name, std::nullopt)) {
    auto reply = state.daemon->unregister(*previous);
    if (!reply) return reply.take_error();
    if (reply->wait_for(withdrawal_wait) != std::future_status::ready) return fail("timed out waiting on a channel");
    try {
      reply->get();
    } catch (const std::future_error&) {
      return fail("channel is empty and closed");
    }
  }

  if (auto registered = state.daemon->register_service(*record); !registered) return registered;
  state.registered_name = record->full_name;
  log::line("[ZELK Discovery] Advertising " + computer + " at " + ip + ":" + std::to_string(advertised_port));
  return {};
}

std::vector<nearby_device> discovery_service::list() {
  device_table& table = *store_->devices;
  std::vector<nearby_device> copy;
  {
    std::lock_guard guard(table.lock);
    copy.reserve(table.devices.size());
    for (const auto& [full_name, device] : table.devices) copy.push_back(device);
  }
  detail::sort_by_name(copy);
  return copy;
}

std::optional<std::string> discovery_service::unavailable() {
  device_table& table = *store_->devices;
  std::lock_guard guard(table.lock);
  return table.failure;
}

void discovery_service::while_starting(const std::function<void()>& f) {
  std::lock_guard guard(store_->lock);
  f();
}

namespace detail {

std::optional<nearby_device> device_from_resolution(const platform::txt_strings& txt,
                                                    std::vector<std::string> addresses, std::uint16_t port,
                                                    std::string_view own_id) {
  std::optional<std::string> id = platform::txt_value(txt, "id");
  if (!id || id->empty() || *id == own_id) return std::nullopt;
  nearby_device device;
  device.id = std::move(*id);
  device.name = platform::txt_value(txt, "name").value_or(unknown_name);
  device.os = platform::txt_value(txt, "os").value_or(unknown_os);
  device.addresses = std::move(addresses);
  device.port = port;
  return device;
}

std::vector<std::string> record_announcement(std::map<std::string, nearby_device>& table,
                                             const std::string& full_name, nearby_device device) {
  auto shares_listener = [&device](const nearby_device& known) {
    if (known.port != device.port) return false;
    return std::ranges::any_of(known.addresses, [&device](const std::string& address) {
      return std::ranges::find(device.addresses, address) != device.addresses.end();
    });
  };
  std::vector<std::string> superseded;
  for (auto entry = table.begin(); entry != table.end();) {
    if (entry->first != full_name && shares_listener(entry->second)) {
      superseded.push_back(entry->first);
      entry = table.erase(entry);
    } else {
      ++entry;
    }
  }
  table.insert_or_assign(full_name, std::move(device));
  return superseded;
}

void sort_by_name(std::vector<nearby_device>& devices) {
  // std::string compares its chars as unsigned bytes, which is the order wanted here.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const nearby_device& a, const nearby_device& b) { return a.name < b.name; });
}

}  // namespace detail

}  // namespace zelk::connectivity

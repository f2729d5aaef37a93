#include "pc/discovery/responder.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pc/discovery/avahi_records.hpp"
#include "pc/discovery/naming.hpp"

namespace tw::discovery {

namespace {

// How often a missing system bus is looked for again. A bus that is there
// tells the client itself when the daemon appears.
constexpr unsigned kBusRetryMs = 1000;
// Pause before a new client replaces one that lost the daemon or the bus.
constexpr unsigned kReconnectMs = 250;
// Renames tried in a row when the daemon itself already holds the name.
constexpr int kMaxRenames = 100;

// avahi's text for an error code, first letter in lower case.
std::string avahiText(int code) {
  std::string text = avahi_strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// "kind: detail", recognised as kind.
Error kindError(const ErrorKind& kind, std::string_view detail) {
  return Error::tagged(std::string(kind.text) + ": " + std::string(detail), {&kind});
}

Error avahiError(const ErrorKind& kind, int code) { return kindError(kind, avahiText(code)); }

// Errors of avahi_client_new that mean nobody answered. With
// AVAHI_CLIENT_NO_FAIL a missing daemon does not fail it, so these come from
// a bus that cannot be reached. The others come from a daemon that answered.
bool nobodyAnswered(int code) {
  return code != AVAHI_ERR_VERSION_MISMATCH && code != AVAHI_ERR_NO_MEMORY;
}

}  // namespace

struct Responder::Impl {
  enum class Outcome { Pending, Published, Unreachable, Failed };

  Impl(std::string instanceName, std::uint16_t port, std::vector<std::string> txt)
      : txt(std::move(txt)), port(port), name(std::move(instanceName)) {}
  ~Impl() { shutdown(); }

  // Fixed at construction.
  const std::vector<std::string> txt;
  const std::uint16_t port;

  // Owned by the poll thread while it runs; by the caller before it starts
  // and after it stopped.
  AvahiThreadedPoll* poll = nullptr;
  const AvahiPoll* api = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* retry = nullptr;

  // Shared with the caller's thread.
  mutable std::mutex mu;
  std::condition_variable settledCv;
  std::string name;
  Outcome outcome = Outcome::Pending;
  bool settled = false;  // Register returned: later outcomes go unreported
  std::optional<Error> failure;
  std::optional<Error> unreachable;

  // Records the first outcome Register waits for.
  void report(Outcome o, const Error& e) {
    std::lock_guard lock(mu);
    if (settled || outcome != Outcome::Pending) return;
    outcome = o;
    if (o == Outcome::Failed) failure = e;
    if (o == Outcome::Unreachable) unreachable = e;
    settledCv.notify_all();
  }
  void reportPublished() {
    std::lock_guard lock(mu);
    if (settled || outcome != Outcome::Pending) return;
    outcome = Outcome::Published;
    settledCv.notify_all();
  }

  std::string currentName() const {
    std::lock_guard lock(mu);
    return name;
  }

  void rename() {
    std::lock_guard lock(mu);
    char* next = avahi_alternative_service_name(name.c_str());
    if (next != nullptr) {
      name = next;
      avahi_free(next);
    }
  }

  void schedule(unsigned ms) {
    timeval tv{};
    avahi_elapse_time(&tv, ms, 0);
    if (retry != nullptr) {
      api->timeout_update(retry, &tv);
    } else {
      retry = api->timeout_new(api, &tv, onRetry, this);
    }
  }

  // A new client; with AVAHI_CLIENT_NO_FAIL it exists as long as the bus
  // does, waiting for the daemon if need be.
  void connect() {
    int code = 0;
    AvahiClient* c = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, onClient, this, &code);
    if (c != nullptr) {
      client = c;
      return;
    }
    // A client that failed half-way is gone with its group.
    client = nullptr;
    group = nullptr;
    if (nobodyAnswered(code)) {
      report(Outcome::Unreachable, kindError(ErrResponderUnreachable, "no D-Bus system bus"));
    } else {
      report(Outcome::Failed, avahiError(ErrRegistrationRefused, code));
    }
    schedule(kBusRetryMs);
  }

  // Adds the service to the (new or emptied) entry group and commits it.
  void publish(AvahiClient* c) {
    if (group == nullptr) {
      group = avahi_entry_group_new(c, onGroup, this);
      if (group == nullptr) return refuse(avahi_client_errno(c));
    }
    if (const int empty = avahi_entry_group_is_empty(group); empty < 0) {
      return refuse(empty);
    } else if (empty == 0) {
      return;  // published already
    }
    const StringList records = TXTStringList(txt);
    if (!records) return refuse(AVAHI_ERR_NO_MEMORY);
    for (int renames = 0;; ++renames) {
      const std::string current = currentName();
      const int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0), current.c_str(), kServiceType,
                                                          kDomain, nullptr, port, records.get());
      if (rc == AVAHI_OK) break;
      if (rc != AVAHI_ERR_COLLISION || renames == kMaxRenames) return refuse(rc);
      rename();
      avahi_entry_group_reset(group);
    }
    if (const int rc = avahi_entry_group_commit(group); rc < 0) return refuse(rc);
    reportPublished();
  }

  void refuse(int code) { report(Outcome::Failed, avahiError(ErrRegistrationRefused, code)); }

  static void onClient(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // Also called from inside avahi_client_new, before it has returned c.
    self->client = c;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish(c);
        break;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        // The daemon is (re)establishing its own host name; the service
        // follows once it runs again.
        if (self->group != nullptr) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        self->report(Outcome::Unreachable, kindError(ErrResponderUnreachable, "avahi-daemon not running"));
        break;
      case AVAHI_CLIENT_FAILURE:
        // The daemon or the bus went away. The client is replaced from the
        // event loop, not from inside its own callback.
        self->schedule(kReconnectMs);
        break;
    }
  }

  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host holds the name: take the daemon's proposal.
        self->rename();
        avahi_entry_group_reset(g);
        self->publish(avahi_entry_group_get_client(g));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->refuse(avahi_client_errno(avahi_entry_group_get_client(g)));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        break;
    }
  }

  static void onRetry(AvahiTimeout*, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (self->client != nullptr) {
      // Frees the client's entry group with it.
      self->group = nullptr;
      avahi_client_free(self->client);
      self->client = nullptr;
    }
    self->connect();
  }

  void shutdown() {
    if (poll == nullptr) return;
    avahi_threaded_poll_stop(poll);
    if (retry != nullptr) {
      api->timeout_free(retry);
      retry = nullptr;
    }
    // Freeing the group first withdraws the service with a call the daemon
    // answers; freeing the client alone would only drop the connection.
    if (group != nullptr) {
      avahi_entry_group_free(group);
      group = nullptr;
    }
    if (client != nullptr) {
      avahi_client_free(client);
      client = nullptr;
    }
    avahi_threaded_poll_free(poll);
    poll = nullptr;
  }
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() { Shutdown(); }

const std::optional<Error>& Responder::Unreachable() const { return impl_->unreachable; }

std::string Responder::InstanceName() const { return impl_->currentName(); }

void Responder::Shutdown() { impl_->shutdown(); }

Result<std::unique_ptr<Responder>> Register(std::string_view computerName, int port, std::string_view serviceID) {
  if (port < 1 || port > 65535) return fail(ErrInvalidPort);
  auto impl = std::make_unique<Responder::Impl>(PublishedName(ServiceName(computerName)),
                                                static_cast<std::uint16_t>(port), TXTRecords(computerName, serviceID));
  impl->poll = avahi_threaded_poll_new();
  if (impl->poll == nullptr) return fail(Error::msg("start mdns responder: " + avahiText(AVAHI_ERR_NO_MEMORY)));
  impl->api = avahi_threaded_poll_get(impl->poll);

  // The first client is made before the thread runs, so its first callbacks
  // (and a first registration with a running daemon) happen right here.
  impl->connect();
  if (avahi_threaded_poll_start(impl->poll) < 0) {
    return fail(Error::msg("start mdns responder: cannot start its thread"));
  }
  {
    std::unique_lock lock(impl->mu);
    impl->settledCv.wait_for(lock, kSettleTime, [&] { return impl->outcome != Responder::Impl::Outcome::Pending; });
    impl->settled = true;
    if (impl->outcome == Responder::Impl::Outcome::Failed) {
      const Error e = *impl->failure;
      lock.unlock();
      impl->shutdown();
      return fail(e);
    }
  }
  return std::make_unique<Responder>(std::move(impl));
}

}  // namespace tw::discovery

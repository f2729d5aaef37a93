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
  return Error::Tagged(std::string(kind.Text) + ": " + std::string(detail), {&kind});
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
      : Txt(std::move(txt)), Port(port), Name(std::move(instanceName)) {}
  ~Impl() { Shutdown(); }

  // Fixed at construction.
  const std::vector<std::string> Txt;
  const std::uint16_t Port;

  // Owned by the poll thread while it runs; by the caller before it starts
  // and after it stopped.
  AvahiThreadedPoll* Poll = nullptr;
  const AvahiPoll* API = nullptr;
  AvahiClient* Client = nullptr;
  AvahiEntryGroup* Group = nullptr;
  AvahiTimeout* Retry = nullptr;

  // Shared with the caller's thread.
  mutable std::mutex Mu;
  std::condition_variable SettledCv;
  std::string Name;
  Outcome Current = Outcome::Pending;
  bool Settled = false;  // Register returned: later outcomes go unreported
  std::optional<Error> Failure;
  std::optional<Error> Unreachable;

  // Records the first outcome Register waits for.
  void Report(Outcome o, const Error& e) {
    std::lock_guard lock(Mu);
    if (Settled || Current != Outcome::Pending) return;
    Current = o;
    if (o == Outcome::Failed) Failure = e;
    if (o == Outcome::Unreachable) Unreachable = e;
    SettledCv.notify_all();
  }
  void ReportPublished() {
    std::lock_guard lock(Mu);
    if (Settled || Current != Outcome::Pending) return;
    Current = Outcome::Published;
    SettledCv.notify_all();
  }

  std::string CurrentName() const {
    std::lock_guard lock(Mu);
    return Name;
  }

  void Rename() {
    std::lock_guard lock(Mu);
    char* next = avahi_alternative_service_name(Name.c_str());
    if (next != nullptr) {
      Name = next;
      avahi_free(next);
    }
  }

  void Schedule(unsigned ms) {
    timeval tv{};
    avahi_elapse_time(&tv, ms, 0);
    if (Retry != nullptr) {
      API->timeout_update(Retry, &tv);
    } else {
      Retry = API->timeout_new(API, &tv, OnRetry, this);
    }
  }

  // A new client; with AVAHI_CLIENT_NO_FAIL it exists as long as the bus
  // does, waiting for the daemon if need be.
  void Connect() {
    int code = 0;
    AvahiClient* c = avahi_client_new(API, AVAHI_CLIENT_NO_FAIL, OnClient, this, &code);
    if (c != nullptr) {
      Client = c;
      return;
    }
    // A client that failed half-way is gone with its group.
    Client = nullptr;
    Group = nullptr;
    if (nobodyAnswered(code)) {
      Report(Outcome::Unreachable, kindError(ErrResponderUnreachable, "no D-Bus system bus"));
    } else {
      Report(Outcome::Failed, avahiError(ErrRegistrationRefused, code));
    }
    Schedule(kBusRetryMs);
  }

  // Adds the service to the (new or emptied) entry group and commits it.
  void Publish(AvahiClient* c) {
    if (Group == nullptr) {
      Group = avahi_entry_group_new(c, OnGroup, this);
      if (Group == nullptr) return Refuse(avahi_client_errno(c));
    }
    if (const int empty = avahi_entry_group_is_empty(Group); empty < 0) {
      return Refuse(empty);
    } else if (empty == 0) {
      return;  // published already
    }
    const StringList records = TXTStringList(Txt);
    if (!records) return Refuse(AVAHI_ERR_NO_MEMORY);
    for (int renames = 0;; ++renames) {
      const std::string current = CurrentName();
      const int rc = avahi_entry_group_add_service_strlst(Group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0), current.c_str(), kServiceType,
                                                          kDomain, nullptr, Port, records.get());
      if (rc == AVAHI_OK) break;
      if (rc != AVAHI_ERR_COLLISION || renames == kMaxRenames) return Refuse(rc);
      Rename();
      avahi_entry_group_reset(Group);
    }
    if (const int rc = avahi_entry_group_commit(Group); rc < 0) return Refuse(rc);
    ReportPublished();
  }

  void Refuse(int code) { Report(Outcome::Failed, avahiError(ErrRegistrationRefused, code)); }

  static void OnClient(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // Also called from inside avahi_client_new, before it has returned c.
    self->Client = c;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->Publish(c);
        break;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        // The daemon is (re)establishing its own host name; the service
        // follows once it runs again.
        if (self->Group != nullptr) avahi_entry_group_reset(self->Group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        self->Report(Outcome::Unreachable, kindError(ErrResponderUnreachable, "avahi-daemon not running"));
        break;
      case AVAHI_CLIENT_FAILURE:
        // The daemon or the bus went away. The client is replaced from the
        // event loop, not from inside its own callback.
        self->Schedule(kReconnectMs);
        break;
    }
  }

  static void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host holds the name: take the daemon's proposal.
        self->Rename();
        avahi_entry_group_reset(g);
        self->Publish(avahi_entry_group_get_client(g));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->Refuse(avahi_client_errno(avahi_entry_group_get_client(g)));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        break;
    }
  }

  static void OnRetry(AvahiTimeout*, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (self->Client != nullptr) {
      // Frees the client's entry group with it.
      self->Group = nullptr;
      avahi_client_free(self->Client);
      self->Client = nullptr;
    }
    self->Connect();
  }

  // Called off the poll thread: takes the poll's lock.
  void Republish() {
    if (Poll == nullptr) return;
    avahi_threaded_poll_lock(Poll);
    if (Client != nullptr && Group != nullptr && avahi_client_get_state(Client) == AVAHI_CLIENT_S_RUNNING) {
      avahi_entry_group_reset(Group);
      Publish(Client);
    }
    avahi_threaded_poll_unlock(Poll);
  }

  void Shutdown() {
    if (Poll == nullptr) return;
    avahi_threaded_poll_stop(Poll);
    if (Retry != nullptr) {
      API->timeout_free(Retry);
      Retry = nullptr;
    }
    // Freeing the group first withdraws the service with a call the daemon
    // answers; freeing the client alone would only drop the connection.
    if (Group != nullptr) {
      avahi_entry_group_free(Group);
      Group = nullptr;
    }
    if (Client != nullptr) {
      avahi_client_free(Client);
      Client = nullptr;
    }
    avahi_threaded_poll_free(Poll);
    Poll = nullptr;
  }
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() { Shutdown(); }

const std::optional<Error>& Responder::Unreachable() const { return impl_->Unreachable; }

std::string Responder::InstanceName() const { return impl_->CurrentName(); }

void Responder::Refresh() { impl_->Republish(); }

void Responder::Shutdown() { impl_->Shutdown(); }

Result<std::unique_ptr<Responder>> Register(std::string_view computerName, int port, std::string_view serviceID) {
  if (port < 1 || port > 65535) return Fail(ErrInvalidPort);
  auto impl = std::make_unique<Responder::Impl>(PublishedName(ServiceName(computerName)),
                                                static_cast<std::uint16_t>(port), TXTRecords(computerName, serviceID));
  impl->Poll = avahi_threaded_poll_new();
  if (impl->Poll == nullptr) return Fail(Error::Msg("start mdns responder: " + avahiText(AVAHI_ERR_NO_MEMORY)));
  impl->API = avahi_threaded_poll_get(impl->Poll);

  // The first client is made before the thread runs, so its first callbacks
  // (and a first registration with a running daemon) happen right here.
  impl->Connect();
  if (avahi_threaded_poll_start(impl->Poll) < 0) {
    return Fail(Error::Msg("start mdns responder: cannot start its thread"));
  }
  {
    std::unique_lock lock(impl->Mu);
    impl->SettledCv.wait_for(lock, kSettleTime, [&] { return impl->Current != Responder::Impl::Outcome::Pending; });
    impl->Settled = true;
    if (impl->Current == Responder::Impl::Outcome::Failed) {
      const Error e = *impl->Failure;
      lock.unlock();
      impl->Shutdown();
      return Fail(e);
    }
  }
  return std::make_unique<Responder>(std::move(impl));
}

}  // namespace tw::discovery

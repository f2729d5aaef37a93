/*
 * Finds the computer's name, LAN address and public address through a child process, a file, the
 * system's interface list and an HTTP request. The helpers report failure as false or an empty
 * string, on which the callers move to the next source and finally to a fallback text. The LAN
 * address takes two steps: ListInterfaces gathers what the system knows, and PickLANAddress
 * chooses from that list without touching the system.
 */
#include "pc/hostinfo/hostinfo.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/fsutil.hpp"
#include "common/text.hpp"

extern char** environ;

namespace tw::hostinfo {

namespace {

constexpr std::size_t kMaxCommandOutput = 64 * 1024;
constexpr std::size_t kMaxPublicIPBody = 64 * 1024;

// Runs argv (found through PATH) with no input and returns its standard
// output when it exits with status 0.
bool runCommand(const std::vector<std::string>& argv, std::string& out) {
  // Both ends close on exec, so the child keeps only the dup2 copy on its standard output. With
  // the parent's write end closed after the spawn, read reaches end of file once no process holds
  // that output open.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value, not errno. Where a missing program is not reported here,
  // the child exits with 127 and the status test at the end turns it down.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return false;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the cap is still read, then dropped, so the child does not block on a full pipe.
    // The size is tested before the append, so out can end a little over the cap: 65535 + 4096 =
    // 69631 bytes at most when it starts empty.
    if (out.size() < kMaxCommandOutput) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  // The child is reaped whatever it printed; otherwise it would stay behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// PRETTY_HOSTNAME from a machine-info file (shell-style KEY=VALUE lines,
// the value optionally quoted).
std::string prettyHostname(const std::string& path) {
  auto text = ReadFile(path, 64 * 1024);
  if (!text) return "";
  std::string_view rest = *text;
  std::string value;
  while (!rest.empty()) {
    // On a last line without a newline, nl is npos and substr takes all that is left.
    const auto nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    // A later assignment replaces an earlier one, even when the later value is empty.
    value.clear();
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
      const char q = line.front();
      line = line.substr(1, line.size() - 2);
      for (std::size_t i = 0; i < line.size(); ++i) {
        // Within double quotes a backslash makes the next character literal, so a\"b gives a"b.
        // Within single quotes, or as the last character, the backslash itself is kept.
        if (q == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
        value.push_back(line[i]);
      }
    } else {
      value = line;
    }
  }
  return value;
}

std::string systemHostname() {
  // The zeroed buffer and the length one short of it keep the name terminated even if the system
  // cuts it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A body over the cap fails the whole transfer, so DetectPublicAddress never judges a shortened
// text. Exactly 64 KiB still passes.
size_t collectBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * nmemb;
  if (body->size() + n > kMaxPublicIPBody) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// The buffer has the size of the larger IPv6 form, as both attempts write into it.
bool isIPText(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// A source that gives only white space counts as absent, and the next one is tried.
std::string DetectComputerName(const NameSources& sources) {
  std::string out;
  if (runCommand({"scutil", "--get", "ComputerName"}, out)) {
    if (const auto name = TrimSpace(out); !name.empty()) return std::string(name);
  }
  if (const auto pretty = prettyHostname(sources.MachineInfoPath); !TrimSpace(pretty).empty()) {
    return std::string(TrimSpace(pretty));
  }
  const std::string host = sources.Hostname ? sources.Hostname() : systemHostname();
  if (const auto name = TrimSpace(host); !name.empty()) return std::string(name);
  return kComputerNameFallback;
}

std::string PickLANAddress(const std::vector<InterfaceInfo>& interfaces) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  for (const InterfaceInfo& itf : interfaces) {
    if (!itf.Up || itf.Loopback) continue;
    for (const auto& ip : itf.Addresses) {
      const std::uint8_t* v4 = nullptr;
      if (ip.size() == 4) {
        v4 = ip.data();
      } else if (ip.size() == 16 && std::equal(kMappedPrefix, kMappedPrefix + 12, ip.begin())) {
        v4 = ip.data() + 12;
      }
      if (v4 == nullptr || v4[0] == 127) continue;
      return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
             std::to_string(v4[3]);
    }
  }
  return kAddressFallback;
}

std::vector<InterfaceInfo> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // The system lists addresses grouped by family; order interfaces by their
  // index, as the interface table does, and keep each one's addresses in order.
  std::map<unsigned, InterfaceInfo> byIndex;
  // An interface appears once for each of its addresses, so byIndex makes its entry the first time
  // and finds it again later. An entry without an address still puts the interface in the list.
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    const unsigned index = ::if_nametoindex(a->ifa_name);
    InterfaceInfo& itf = byIndex[index];
    itf.Name = a->ifa_name;
    itf.Up = (a->ifa_flags & IFF_UP) != 0;
    itf.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The address is in network byte order, so copying its bytes puts the first octet first on
      // any host.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      itf.Addresses.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      itf.Addresses.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  std::vector<InterfaceInfo> out;
  for (auto& [index, itf] : byIndex) out.push_back(std::move(itf));
  return out;
}

std::string DetectLANAddress() { return PickLANAddress(ListInterfaces()); }

std::string PublicIPURLFromEnv() {
  const char* url = std::getenv("TIDEWELL_PUBLIC_IP_URL");
  // A variable that is set but empty counts as unset.
  return url != nullptr && *url != '\0' ? url : kDefaultPublicIPURL;
}

std::string DetectPublicAddress(const std::string& url, std::chrono::milliseconds timeout) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return kAddressFallback;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same schemes as the first URL, so an answer cannot lead to file: or
  // another protocol.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Without this, libcurl may use signals for its timeouts, which does not work reliably in a
  // program with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no response arrives, which the test for 200 also turns down.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) return kAddressFallback;
  const std::string text(TrimSpace(body));
  return isIPText(text) ? text : kAddressFallback;
}

}  // namespace tw::hostinfo

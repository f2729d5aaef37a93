// Splits the input at NUL bytes into an argument list and parses it with
// the engine's flag set.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "pc/flags/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::ostringstream err;
  tw::flags::FlagSet fs("quaybox", err);
  std::string dir;
  std::int64_t port = 0;
  bool version = false;
  fs.StringFlag("target-dir", &dir, "", "target directory for synced media");
  fs.IntFlag("listen-port", &port, 0, "preferred listen port");
  fs.BoolFlag("version", &version, false, "print version");
  (void)fs.Parse(args);
  return 0;
}

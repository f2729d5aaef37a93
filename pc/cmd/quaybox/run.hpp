// The engine's entry: flags, modes, and the start-up and shut-down sequence.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tw::quaybox {

inline constexpr const char* kVersion = "0.1.0";

// The exit status of a start that fails the same way until the configuration
// is changed: no target directory saved, an invalid configuration file, a
// target that exists but is no usable directory. A service manager does not
// start the engine again on it (RestartPreventExitStatus=). Every other
// failure exits with 1.
inline constexpr int kExitConfig = 78;  // EX_CONFIG of sysexits.h

// One failure line on err: "中文 / English: error" or "中文 / English".
void printError(std::ostream& err, std::string_view zh, std::string_view en);
void printError(std::ostream& err, std::string_view zh, std::string_view en, const Error& e);

// Longest cloud token read from a file or standard input: relay tokens are
// a few dozen bytes; 4 KiB leaves room for signed tokens and bounds a wrong
// file given by mistake.
inline constexpr std::size_t kMaxCloudTokenBytes = 4096;

// The token of --cloud-token-file: the first line of the file at path, or of
// in when path is "-", without surrounding white space. An empty or
// over-long token is an error.
Result<std::string> readCloudTokenFile(const std::string& path, std::istream& in);

// Runs the engine with args (without the program name); returns the exit code.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tw::quaybox

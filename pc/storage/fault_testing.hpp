// Test support: what a target folder must look like after any save, failed
// or not. Every received file has its row, every row names a file that is
// whole (size and SHA-256 as recorded), and the temporary area holds nothing
// but the files named as allowed (the lock file, say).
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "pc/fsys/target_names.hpp"
#include "pc/index/index.hpp"

namespace tw::storage::testing {

inline std::string fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::span<const std::uint8_t>(md, len));
}

// The ways the folder falls short, one line each; empty when it is sound.
inline std::vector<std::string> LibraryProblems(const std::string& target, index::DB& db,
                                                const std::set<std::string>& allowedTemp = {}) {
  namespace fs = std::filesystem;
  std::vector<std::string> problems;
  auto rows = db.MediaAfter(0, 1 << 20);
  if (!rows) return {"index: " + rows.error().Text()};
  std::set<std::string> indexed;
  for (const auto& r : *rows) {
    indexed.insert(r.StoredPath);
    std::error_code ec;
    const auto size = fs::file_size(r.StoredPath, ec);
    if (ec || static_cast<std::int64_t>(size) != r.FileSize || fileSHA256(r.StoredPath) != r.SHA256) {
      problems.push_back("row without its whole file: " + r.StoredPath);
    }
  }
  for (const auto& e : fs::directory_iterator(target)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(fsys::kReservedPrefix)) continue;
    if (!indexed.contains(target + "/" + name)) problems.push_back("file without a row: " + name);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(target + "/" + std::string(fsys::kTempDirName), ec)) {
    const std::string name = e.path().filename().string();
    if (!allowedTemp.contains(name)) problems.push_back("left in the temporary area: " + name);
  }
  return problems;
}

}  // namespace tw::storage::testing

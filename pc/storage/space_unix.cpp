/*
 * Computes the bytes an unprivileged user may still use as f_bavail times f_frsize, both widened
 * to 64 bits first.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "pc/storage/storage.hpp"

namespace tw::storage {

Result<std::uint64_t> availableSpace(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(Error::Sys("statvfs", path, errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace tw::storage

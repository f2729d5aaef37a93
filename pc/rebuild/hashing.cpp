// Fetching the digest, hashing a listed entry, and HashFile.
#include "pc/rebuild/hashing.hpp"

namespace tw::rebuild {

namespace detail {

tw::Result<MdPtr> fetchSHA256() {
  MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) return Fail(Error::Msg("sha256 is not available"));
  return md;
}

tw::Result<FileHash> hashEntry(Hasher& h, int dirFd, std::string_view dir, const std::string& name,
                               const std::atomic<bool>* stop) {
  // Reading leaves the access time alone where the owner allows it (files
  // that are not the caller's own refuse O_NOATIME): no inode is written for
  // a file that was only read.
  int raw = ::openat(dirFd, name.c_str(), kOpenFlags | O_NOFOLLOW | O_NOATIME);
  if (raw < 0 && errno == EPERM) raw = ::openat(dirFd, name.c_str(), kOpenFlags | O_NOFOLLOW);
  FD fd(raw);
  if (fd.Get() < 0) return Fail(Error::Sys("open", std::string(dir) + name, errno));
  return h.Hash(fd.Get(), dir, name, stop);
}

}  // namespace detail

tw::Result<FileHash> HashFile(const std::string& path) {
  TW_ASSIGN_OR_RETURN(const detail::MdPtr md, detail::fetchSHA256());
  detail::FD fd(::open(path.c_str(), detail::kOpenFlags));
  if (fd.Get() < 0) return Fail(Error::Sys("open", path, errno));
  detail::Hasher h(md.get());
  return h.Hash(fd.Get(), "", path, nullptr);
}

}  // namespace tw::rebuild

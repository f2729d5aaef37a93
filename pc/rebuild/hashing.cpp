// Fetching the digest, hashing a listed entry, and HashFile.
#include "pc/rebuild/hashing.hpp"

namespace tw::rebuild {

namespace detail {

tw::Result<MdPtr> fetchSHA256() {
  MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) return Fail(Error::Msg("sha256 is not available"));
  return md;
}

tw::Result<FileHash> hashEntry(Hasher& h, int dirFd, const std::string& name, const std::string& path,
                               const std::atomic<bool>* stop) {
  FD fd(::openat(dirFd, name.c_str(), kOpenFlags | O_NOFOLLOW));
  if (fd.Get() < 0) return Fail(Error::Sys("open", path, errno));
  return h.Hash(fd.Get(), path, stop);
}

}  // namespace detail

tw::Result<FileHash> HashFile(const std::string& path) {
  auto md = detail::fetchSHA256();
  if (!md) return Fail(md.error());
  detail::FD fd(::open(path.c_str(), detail::kOpenFlags));
  if (fd.Get() < 0) return Fail(Error::Sys("open", path, errno));
  detail::Hasher h(md->get());
  return h.Hash(fd.Get(), path, nullptr);
}

}  // namespace tw::rebuild

// Fetching the digest, hashing a listed entry, and HashFile.
#include "pc/rebuild/hashing.hpp"

namespace tw::rebuild {

namespace detail {

tw::Result<MdPtr> fetchSHA256() {
  MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) return fail(Error::msg("sha256 is not available"));
  return md;
}

tw::Result<FileHash> hashEntry(Hasher& h, int dirFd, const std::string& name, const std::string& path,
                               const std::atomic<bool>* stop) {
  Fd fd(::openat(dirFd, name.c_str(), kOpenFlags | O_NOFOLLOW));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  return h.hash(fd.get(), path, stop);
}

}  // namespace detail

tw::Result<FileHash> HashFile(const std::string& path) {
  auto md = detail::fetchSHA256();
  if (!md) return fail(md.error());
  detail::Fd fd(::open(path.c_str(), detail::kOpenFlags));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  detail::Hasher h(md->get());
  return h.hash(fd.get(), path, nullptr);
}

}  // namespace tw::rebuild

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
  fsys::Env& fs = h.Fs();
  const std::string path = std::string(dir) + name;
  auto raw = fs.OpenAt(dirFd, name, kOpenFlags | O_NOFOLLOW | O_NOATIME, path);
  if (!raw && raw.error().Errnum() == EPERM) raw = fs.OpenAt(dirFd, name, kOpenFlags | O_NOFOLLOW, path);
  if (!raw) return Fail(raw.error());
  FD fd(fs, *raw, path);
  return h.Hash(fd.Get(), path, stop);
}

}  // namespace detail

tw::Result<FileHash> HashFile(const std::string& path, fsys::Env& fs) {
  TW_ASSIGN_OR_RETURN(const detail::MdPtr md, detail::fetchSHA256());
  TW_ASSIGN_OR_RETURN(const int raw, fs.Open(path, detail::kOpenFlags, 0));
  detail::FD fd(fs, raw, path);
  detail::Hasher h(fs, md.get());
  return h.Hash(fd.Get(), path, nullptr);
}

}  // namespace tw::rebuild

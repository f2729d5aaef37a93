// The spool: content that arrives before its description (an upload form
// whose file part comes first) is kept in memory up to kSpoolMemoryLimit,
// then in a temporary file, and stored once the description is known.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "pc/storage/store_impl.hpp"

namespace tw::storage {

namespace {

// Spooled content held in memory in fixed blocks: growing never copies and
// never holds two buffers at once, so memory stays at the content's size.
struct MemoryBlocks {
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t size = 0;

  void append(std::span<const char> data) {
    while (!data.empty()) {
      const std::size_t used = size % kBlock;
      if (used == 0 && size / kBlock == blocks.size()) blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      const std::size_t n = std::min(kBlock - used, data.size());
      std::memcpy(blocks[size / kBlock].get() + used, data.data(), n);
      size += n;
      data = data.subspan(n);
    }
  }
  template <class File>
  Status writeTo(File& file) const {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::size_t n = std::min(kBlock, size - i * kBlock);
      if (auto s = file.append(std::span<const char>(blocks[i].get(), n)); !s) return s;
    }
    return {};
  }
  void clear() {
    blocks.clear();
    blocks.shrink_to_fit();
    size = 0;
  }
};

}  // namespace

struct Spool::State {
  std::shared_ptr<Service::Impl> impl;
  std::string requestID;
  MemoryBlocks mem;
  detail::TempFile file;
  detail::SpaceWatch watch;
  Sha256 hash;
  std::int64_t size = 0;
  std::optional<Error> err;
  bool consumed = false;

  Status spill() {
    if (auto s = impl->ensureTempDir(); !s) return s;
    auto f = impl->openTemp(requestID);
    if (!f) return fail(f.error());
    file = std::move(*f);
    if (auto s = mem.writeTo(file); !s) return s;
    mem.clear();
    return {};
  }

  Status append(std::span<const char> data) {
    if (auto s = hash.update(data); !s) return s;
    if (!file.open() && mem.size + data.size() <= kSpoolMemoryLimit) {
      mem.append(data);
      return {};
    }
    // Room for what is in memory, this piece and whatever else is expected,
    // asked before the file exists; then as it grows.
    const std::uint64_t before = file.open() ? file.written : 0;
    const std::uint64_t adding = file.open() ? data.size() : mem.size + data.size();
    if (auto s = watch.before(*impl, before, adding); !s) return s;
    if (!file.open()) {
      if (auto s = spill(); !s) return s;
    }
    return file.append(data);
  }
};

Spool::Spool(std::unique_ptr<State> s) : s_(std::move(s)) {}
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

Status Spool::write(std::span<const char> data) {
  if (!s_ || s_->consumed) return fail(ErrFinished);
  State& s = *s_;
  if (s.err) return fail(*s.err);
  if (data.empty()) return {};
  if (auto st = s.append(data); !st) {
    s.err = st.error();
    s.file.discard();
    s.mem.clear();
    return st;
  }
  s.size += static_cast<std::int64_t>(data.size());
  return {};
}

std::int64_t Spool::size() const { return s_ ? s_->size : 0; }
bool Spool::onDisk() const { return s_ && s_->file.open(); }
const std::string& Spool::path() const {
  static const std::string kNone;
  return s_ ? s_->file.path : kNone;
}

Spool Service::NewSpool(std::string_view requestID, std::uint64_t expectedBytes) const {
  auto st = std::make_unique<Spool::State>();
  st->impl = impl_;
  st->requestID = std::string(requestID);
  st->watch.expected = expectedBytes;
  return Spool(std::move(st));
}

Result<SaveResult> Service::SaveSpooled(const SaveRequest& req, Spool&& spool, SaveResult* filled,
                                        const CancelToken& cancel) const {
  Spool local(std::move(spool));  // whatever happens, its file goes with it
  if (auto v = ValidateRequest(req); !v) return fail(v.error());
  if (!local.s_ || local.s_->consumed) return fail(ErrFinished);
  Spool::State& s = *local.s_;
  s.consumed = true;

  const std::uint64_t spooled = s.file.open() ? static_cast<std::uint64_t>(s.size) : 0;
  auto prep = impl_->prepare(req, spooled, cancel);
  if (!prep) return fail(prep.error());
  if (prep->skipped) return std::move(*prep->skipped);
  if (s.err) return fail(*s.err);

  if (auto v = Impl::verify(req, s.size, s.hash); !v) return fail(v.error());
  if (!s.file.open()) {
    if (auto w = s.spill(); !w) return fail(w.error());
  }
  return impl_->place(req, s.file, filled);
}

}  // namespace tw::storage

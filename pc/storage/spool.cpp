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
  std::vector<std::unique_ptr<char[]>> Blocks;
  std::size_t Size = 0;

  void Append(std::span<const char> data) {
    while (!data.empty()) {
      const std::size_t used = Size % kBlock;
      if (used == 0 && Size / kBlock == Blocks.size()) Blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      const std::size_t n = std::min(kBlock - used, data.size());
      std::memcpy(Blocks[Size / kBlock].get() + used, data.data(), n);
      Size += n;
      data = data.subspan(n);
    }
  }
  template <class File>
  Status WriteTo(File& file) const {
    for (std::size_t i = 0; i < Blocks.size(); ++i) {
      const std::size_t n = std::min(kBlock, Size - i * kBlock);
      if (auto s = file.Append(std::span<const char>(Blocks[i].get(), n)); !s) return s;
    }
    return {};
  }
  void Clear() {
    Blocks.clear();
    Blocks.shrink_to_fit();
    Size = 0;
  }
};

}  // namespace

struct Spool::State {
  std::shared_ptr<Service::Impl> Impl;
  std::string RequestID;
  MemoryBlocks Mem;
  detail::TempFile File;
  detail::SpaceWatch Watch;
  SHA256 Hash;
  std::int64_t Size = 0;
  std::optional<Error> Err;
  bool Consumed = false;

  Status Spill() {
    if (auto s = Impl->EnsureTempDir(); !s) return s;
    auto f = Impl->OpenTemp(RequestID);
    if (!f) return Fail(f.error());
    File = std::move(*f);
    if (auto s = Mem.WriteTo(File); !s) return s;
    Mem.Clear();
    return {};
  }

  Status Append(std::span<const char> data) {
    if (auto s = Hash.Update(data); !s) return s;
    if (!File.Open() && Mem.Size + data.size() <= kSpoolMemoryLimit) {
      Mem.Append(data);
      return {};
    }
    // Room for what is in memory, this piece and whatever else is expected,
    // asked before the file exists; then as it grows.
    const std::uint64_t before = File.Open() ? File.Written : 0;
    const std::uint64_t adding = File.Open() ? data.size() : Mem.Size + data.size();
    if (auto s = Watch.Before(*Impl, before, adding); !s) return s;
    if (!File.Open()) {
      if (auto s = Spill(); !s) return s;
    }
    return File.Append(data);
  }
};

Spool::Spool(std::unique_ptr<State> s) : s_(std::move(s)) {}
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

Status Spool::Write(std::span<const char> data) {
  if (!s_ || s_->Consumed) return Fail(ErrFinished);
  State& s = *s_;
  if (s.Err) return Fail(*s.Err);
  if (data.empty()) return {};
  if (auto st = s.Append(data); !st) {
    s.Err = st.error();
    s.File.Discard();
    s.Mem.Clear();
    return st;
  }
  s.Size += static_cast<std::int64_t>(data.size());
  return {};
}

std::int64_t Spool::size() const { return s_ ? s_->Size : 0; }
bool Spool::OnDisk() const { return s_ && s_->File.Open(); }
const std::string& Spool::Path() const {
  static const std::string kNone;
  return s_ ? s_->File.Path : kNone;
}

Spool Service::NewSpool(std::string_view requestID, std::uint64_t expectedBytes) const {
  auto st = std::make_unique<Spool::State>();
  st->Impl = impl_;
  st->RequestID = std::string(requestID);
  st->Watch.Expected = expectedBytes;
  return Spool(std::move(st));
}

Result<SaveResult> Service::SaveSpooled(const SaveRequest& req, Spool&& spool, SaveResult* filled,
                                        const CancelToken& cancel) const {
  Spool local(std::move(spool));  // whatever happens, its file goes with it
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (!local.s_ || local.s_->Consumed) return Fail(ErrFinished);
  Spool::State& s = *local.s_;
  s.Consumed = true;

  const std::uint64_t spooled = s.File.Open() ? static_cast<std::uint64_t>(s.Size) : 0;
  auto prep = impl_->Prepare(req, spooled, cancel);
  if (!prep) return Fail(prep.error());
  if (prep->Skipped) return std::move(*prep->Skipped);
  if (s.Err) return Fail(*s.Err);

  if (auto v = Impl::Verify(req, s.Size, s.Hash); !v) return Fail(v.error());
  if (!s.File.Open()) {
    if (auto w = s.Spill(); !w) return Fail(w.error());
  }
  return impl_->Place(req, s.File, filled);
}

}  // namespace tw::storage

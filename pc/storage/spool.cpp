// Content spooled before its description: memory first, then a temporary file.
#include "pc/storage/spool.hpp"

#include <algorithm>
#include <cstring>

namespace tw::storage::detail {

void MemoryBlocks::Append(std::span<const char> data) {
  while (!data.empty()) {
    const std::size_t used = Size % kBlock;
    if (used == 0 && Size / kBlock == Blocks.size()) Blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    const std::size_t n = std::min(kBlock - used, data.size());
    std::memcpy(Blocks[Size / kBlock].get() + used, data.data(), n);
    Size += n;
    data = data.subspan(n);
  }
}

Status MemoryBlocks::WriteTo(TempFile& file) const {
  for (std::size_t i = 0; i < Blocks.size(); ++i) {
    // Only the last block can be part full: a Size of kBlock + 10 writes kBlock bytes, then 10.
    const std::size_t n = std::min(kBlock, Size - i * kBlock);
    TW_RETURN_IF_ERROR(file.Append(std::span<const char>(Blocks[i].get(), n)));
  }
  return {};
}

void MemoryBlocks::Clear() {
  Blocks.clear();
  Blocks.shrink_to_fit();
  Size = 0;
}

Status Spool::spill(Service::Impl& impl, std::string_view requestID) {
  TW_RETURN_IF_ERROR(impl.EnsureTempDir());
  TW_ASSIGN_OR_RETURN(File, impl.OpenTemp(requestID));
  TW_RETURN_IF_ERROR(Mem.WriteTo(File));
  // Memory is freed only once the file holds all of it; after a failure the callers discard both.
  Mem.Clear();
  return {};
}

Status Spool::append(Service::Impl& impl, std::string_view requestID, std::span<const char> data) {
  TW_RETURN_IF_ERROR(Hash.Update(data));
  // Once the file is open, even small pieces go there, which keeps the bytes in order. Exactly
  // kSpoolMemoryLimit bytes still stay in memory.
  if (!File.Open() && Mem.Size + data.size() <= kSpoolMemoryLimit) {
    Mem.Append(data);
    return {};
  }
  // Room for what is in memory, this piece and whatever else is expected,
  // asked before the file exists; then as it grows.
  const std::uint64_t before = File.Open() ? File.Written : 0;
  // With 900 KiB held and 200 KiB arriving, the first check covers 1100 KiB, since none of it is
  // on disk yet.
  const std::uint64_t adding = File.Open() ? data.size() : Mem.Size + data.size();
  TW_RETURN_IF_ERROR(Watch.Before(impl, before, adding));
  if (!File.Open()) TW_RETURN_IF_ERROR(spill(impl, requestID));
  return File.Append(data);
}

void Spool::Discard() {
  File.Discard();
  Mem.Clear();
}

Status Spool::Write(Service::Impl& impl, std::string_view requestID, std::span<const char> data) {
  if (Err) return Fail(*Err);
  if (data.empty()) return {};
  if (auto st = append(impl, requestID, data); !st) {
    Err = st.error();
    Discard();
    return st;
  }
  Size += static_cast<std::int64_t>(data.size());
  return {};
}

Result<SaveResult> Spool::Save(Service::Impl& impl, std::string_view requestID, const SaveRequest& req,
                               const CancelToken& cancel, SaveResult* filled) {
  // Its destructor runs on each return below; after a successful Place the file is already
  // forgotten, so Discard leaves the stored one alone.
  struct Empty {
    Spool& S;
    ~Empty() { S.Discard(); }
  } empty{*this};
  const std::uint64_t spooled = File.Open() ? static_cast<std::uint64_t>(Size) : 0;
  TW_ASSIGN_OR_RETURN(Prepared prep, impl.Prepare(req, spooled, cancel));
  if (prep.Skipped) return std::move(*prep.Skipped);
  // Checked after the duplicate rule, so content already stored answers as skipped even when
  // spooling it failed.
  if (Err) return Fail(*Err);

  // Comes before the spill, so a wrong size or hash is refused without writing memory to disk.
  TW_RETURN_IF_ERROR(Service::Impl::Verify(req, Size, Hash));
  if (!File.Open()) TW_RETURN_IF_ERROR(spill(impl, requestID));
  return impl.Place(req, File, filled);
}

}  // namespace tw::storage::detail

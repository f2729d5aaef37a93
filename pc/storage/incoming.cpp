// An incoming file: streamed into its temporary file when it is described
// before its first byte, spooled otherwise.
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "pc/storage/spool.hpp"
#include "pc/storage/store_impl.hpp"

namespace tw::storage {

namespace detail {

Status Stream::Write(Service::Impl& impl, std::span<const char> data) {
  if (Err) return Fail(*Err);
  // Bytes past the declared size are counted, not kept: the save cannot
  // succeed any more, and they must not fill the disk.
  const std::int64_t room = std::max<std::int64_t>(0, Req.FileSize - Received);
  const auto keep = data.first(std::min<std::uint64_t>(data.size(), static_cast<std::uint64_t>(room)));
  if (!keep.empty()) {
    Status st = Hash.Update(keep);
    if (st) st = Watch.Before(impl, Tmp.Written, keep.size());
    if (st) st = Tmp.Append(keep);
    if (!st) {
      Err = st.error();
      Tmp.Discard();
      Claim.Release();
      return st;
    }
  }
  const auto n = static_cast<std::int64_t>(data.size());
  Received = Received > std::numeric_limits<std::int64_t>::max() - n ? std::numeric_limits<std::int64_t>::max()
                                                                      : Received + n;
  return {};
}

Result<SaveResult> Stream::Commit(Service::Impl& impl, SaveResult* filled) {
  Status ok = Err ? Status(Fail(*Err)) : Service::Impl::Verify(Req, Received, Hash);
  Result<SaveResult> r = ok ? impl.Place(Req, Tmp, filled) : Result<SaveResult>(Fail(ok.error()));
  Tmp.Discard();
  Claim.Release();
  return r;
}

}  // namespace detail

struct Incoming::State {
  enum class Way { Undecided, Stream, Spool };

  std::shared_ptr<Service::Impl> Impl;
  std::string RequestID;
  ReceiveOptions Opt;
  Way Path = Way::Undecided;
  std::optional<SaveRequest> Desc;     // the latest description
  std::optional<Error> StartErr;       // streaming: why the save did not start
  std::optional<SaveResult> Skipped;   // streaming: the content is stored already
  std::unique_ptr<detail::Stream> Stream;
  detail::Spool Spool;
  bool Finished = false;

  // Validation, the duplicate rule, room and the temporary file, for
  // content described before its first byte.
  Status Start(const SaveRequest& req) {
    TW_RETURN_IF_ERROR(ValidateRequest(req));
    TW_ASSIGN_OR_RETURN(detail::Prepared prep, Impl->Prepare(req, 0, Opt.Cancel));
    if (prep.Skipped) {
      Skipped = std::move(prep.Skipped);
      return {};
    }
    TW_ASSIGN_OR_RETURN(detail::TempFile tmp, Impl->OpenTemp(RequestID));
    Stream = std::make_unique<detail::Stream>();
    Stream->Req = req;
    // Prepare() found room for the whole declared size; ask again as it arrives.
    Stream->Watch.Expected = static_cast<std::uint64_t>(req.FileSize);
    Stream->Watch.Bounded = true;  // bytes past the declared size are not written
    Stream->Watch.NextCheck = kSpaceCheckStep;
    Stream->Claim = std::move(prep.Claim);
    Stream->Tmp = std::move(tmp);
    return {};
  }

  // The end of streamed content: the last description checked whole, then
  // the start's outcome, then the commit with the late fields taken in.
  Result<SaveResult> FinishStream(SaveResult* filled) {
    std::unique_ptr<detail::Stream> stream = std::move(Stream);  // gone on every way out
    TW_RETURN_IF_ERROR(ValidateRequest(*Desc));
    if (StartErr) return Fail(*StartErr);
    if (Skipped) return std::move(*Skipped);
    SaveRequest& req = stream->Req;
    if (Desc->SHA256 != req.SHA256 || Desc->FileSize != req.FileSize ||
        Desc->OriginalFilename != req.OriginalFilename || Desc->MediaType != req.MediaType ||
        Desc->DeviceID != req.DeviceID) {
      return Fail(Error::Msg("incoming file: the content's description changed"));
    }
    req.LocalAssetID = Desc->LocalAssetID;
    req.CreatedAt = Desc->CreatedAt;
    return stream->Commit(*Impl, filled);
  }
};

Incoming::Incoming(std::unique_ptr<State> s) : s_(std::move(s)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;  // temporary files go before the claim

Status Incoming::Describe(const SaveRequest& req) {
  State& s = *s_;
  if (s.Finished) return Fail(ErrFinished);
  s.Desc = req;
  if (s.Path != State::Way::Undecided) return {};
  s.Path = State::Way::Stream;
  if (auto st = s.Start(req); !st) {
    s.StartErr = st.error();
    return st;
  }
  return {};
}

Status Incoming::Write(std::span<const char> data) {
  State& s = *s_;
  if (s.Finished) return Fail(ErrFinished);
  if (data.empty()) return {};
  switch (s.Path) {
    case State::Way::Undecided:
      s.Path = State::Way::Spool;
      s.Spool.Watch.Expected = s.Opt.ExpectedBytes;
      [[fallthrough]];
    case State::Way::Spool:
      return s.Spool.Write(*s.Impl, s.RequestID, data);
    case State::Way::Stream:
      break;
  }
  if (s.StartErr) return Fail(*s.StartErr);
  if (!s.Stream) return {};  // skipped: the bytes are dropped
  return s.Stream->Write(*s.Impl, data);
}

Result<SaveResult> Incoming::Finish(SaveResult* filled) {
  State& s = *s_;
  if (s.Finished) return Fail(ErrFinished);
  s.Finished = true;
  if (s.Path == State::Way::Stream) return s.FinishStream(filled);
  // Whatever the answer, the spooled content goes with it.
  Status valid = s.Desc ? ValidateRequest(*s.Desc) : Fail(Error::Msg("incoming file: finished without a description"));
  if (!valid) {
    s.Spool.Discard();
    return Fail(valid.error());
  }
  return s.Spool.Save(*s.Impl, s.RequestID, *s.Desc, s.Opt.Cancel, filled);
}

bool Incoming::Skipped() const { return s_->Skipped.has_value(); }

bool Incoming::Cancelled() const { return s_->StartErr && Is(*s_->StartErr, ErrCancelled); }

std::int64_t Incoming::BytesReceived() const {
  if (s_->Stream) return s_->Stream->Received;
  return s_->Spool.Size;
}

const std::string& Incoming::TempPath() const {
  if (s_->Stream) return s_->Stream->Tmp.Path;
  return s_->Spool.File.Path;
}

Incoming Service::Receive(std::string_view requestID, ReceiveOptions options) const {
  auto st = std::make_unique<Incoming::State>();
  st->Impl = impl_;
  st->RequestID = std::string(requestID);
  st->Opt = std::move(options);
  return Incoming(std::move(st));
}

}  // namespace tw::storage

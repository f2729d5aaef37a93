// The multipart parser's state machine: feeding the body in pieces (with
// the few undecided bytes held back between them), finding delimiters in
// content, and reading delimiter lines. The header block of each part is
// read in part_headers.cpp.
#include "pc/multipart/multipart.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <utility>

#include "pc/multipart/header_value.hpp"

namespace tw::multipart {

Parser::Parser(std::string boundary, Limits limits, Handler& handler)
    : boundary_(std::move(boundary)),
      delimiter_("\n--" + boundary_),
      lookahead_(delimiter_.size() + 2),
      limits_(limits),
      handler_(handler) {
  if (!detail::validBoundary(boundary_)) {
    state_ = State::Failed;
    error_ = Error::Wrap("invalid boundary", ErrMalformed);
  }
}

// The first whole "\n--" + boundary in p[from, n), or npos. Sixteen
// positions are tried at once by their first and last byte (a line feed,
// then the boundary's last character), which random content rarely pairs
// at the delimiter's distance; only those are compared in full.
std::size_t Parser::findDelimiter(const char* p, std::size_t n, std::size_t from) const {
  using Lanes = char __attribute__((vector_size(16)));
  const std::size_t len = delimiter_.size();
  const char* d = delimiter_.data();
  const char last = d[len - 1];
  const Lanes firsts = Lanes{} + '\n';
  const Lanes lasts = Lanes{} + last;
  std::size_t i = from;
  for (; i + len - 1 + sizeof(Lanes) <= n; i += sizeof(Lanes)) {
    Lanes a;
    Lanes b;
    std::memcpy(&a, p + i, sizeof a);
    std::memcpy(&b, p + i + len - 1, sizeof b);
    const Lanes both = (a == firsts) & (b == lasts);
    std::uint64_t halves[2];
    std::memcpy(halves, &both, sizeof halves);
    if ((halves[0] | halves[1]) == 0) continue;
    for (std::size_t k = 0; k < sizeof(Lanes); ++k) {
      if (both[k] != 0 && std::memcmp(p + i + k + 1, d + 1, len - 2) == 0) return i + k;
    }
  }
  for (; i + len <= n; ++i) {
    if (p[i] == '\n' && p[i + len - 1] == last && std::memcmp(p + i + 1, d + 1, len - 2) == 0) return i;
  }
  return std::string_view::npos;
}

// The failure is kept in state_ and error_, which Feed() checks after each
// run of the state machine; so the machine's steps may drop the Status that
// these return.
Status Parser::fail(Error err) {
  state_ = State::Failed;
  error_ = std::move(err);
  return std::unexpected(error_);
}

Status Parser::malformed(std::string_view detail) { return fail(Error::Wrap(detail, ErrMalformed)); }

Status Parser::Feed(std::span<const char> data) {
  if (state_ == State::Failed) return std::unexpected(error_);
  if (state_ == State::Finished) return malformed("data after the end of the body");
  if (data.empty()) return {};

  const char* p = data.data();
  std::size_t n = data.size();
  while (!carry_.empty() && n > 0) {
    // Complete the held-back bytes with the start of this piece. Given
    // lookahead_ more bytes the scan decides everything that was held back,
    // and the rest of the piece is read in place.
    const std::size_t old = carry_.size();
    const std::size_t take = std::min(n, lookahead_);
    carry_.append(p, take);
    const std::size_t used = run(carry_.data(), carry_.size());
    if (state_ == State::Failed) return std::unexpected(error_);
    if (used >= old) {
      carry_.clear();
      p += used - old;
      n -= used - old;
      break;
    }
    carry_.erase(0, used);
    p += take;
    n -= take;
  }
  if (n == 0) return {};
  const std::size_t used = run(p, n);
  if (state_ == State::Failed) return std::unexpected(error_);
  carry_.assign(p + used, n - used);
  return {};
}

Status Parser::Finish() {
  switch (state_) {
    case State::Failed:
      return std::unexpected(error_);
    case State::Finished:
      return {};
    case State::Epilogue:
      state_ = State::Finished;
      carry_.clear();
      return {};
    case State::Preamble:
      return malformed("no boundary delimiter");
    default:
      return malformed("body ends before the closing delimiter");
  }
}

std::size_t Parser::run(const char* data, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t used = 0;
    switch (state_) {
      case State::Preamble:
      case State::Content:
        used = scan(data + pos, size - pos);
        break;
      case State::AfterBoundary:
      case State::ClosingDash:
      case State::Padding:
      case State::DelimiterCR:
        used = delimiterLine(data + pos, size - pos);
        break;
      case State::Headers:
        used = headerBytes(data + pos, size - pos);
        break;
      case State::Epilogue:
        return size;
      case State::Finished:
      case State::Failed:
        return pos;
    }
    if (state_ == State::Failed) return pos;
    if (used == 0) break;
    pos += used;
  }
  return pos;
}

// Looks for the next delimiter in preamble or content. Bytes before it are
// content (or discarded preamble); a line end before the delimiter belongs to
// the delimiter. Returns the bytes consumed; 0 when the first bytes might
// start a delimiter and more input is needed to tell.
std::size_t Parser::scan(const char* p, std::size_t n) {
  const char* dashBoundary = delimiter_.data() + 1;  // "--" + boundary
  const std::size_t dashLen = delimiter_.size() - 1;

  // Whether "--" + boundary at `at` starts a delimiter line: 1 yes, -1 no,
  // 0 undecided. It does when followed by a space, tab, line end or "--".
  auto classify = [&](std::size_t at) {
    const std::size_t avail = n - at;
    if (std::memcmp(p + at, dashBoundary, std::min(avail, dashLen)) != 0) return -1;
    if (avail <= dashLen) return 0;
    const char c = p[at + dashLen];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c != '-') return -1;
    if (avail <= dashLen + 1) return 0;
    return p[at + dashLen + 1] == '-' ? 1 : -1;
  };

  // Hands over p[0, end) and, when a delimiter was found, ends the part.
  auto deliver = [&](std::size_t end, bool found) {
    if (state_ == State::Preamble) {
      preamble_ += end;
      if (preamble_ > limits_.MaxPreambleBytes) return malformed("preamble too large");
    } else if (end > 0) {
      if (auto st = handler_.OnPartData(std::span<const char>(p, end)); !st) return fail(st.error());
    }
    if (found) {
      if (state_ == State::Content) {
        if (auto st = handler_.OnPartEnd(); !st) return fail(st.error());
      }
      state_ = State::AfterBoundary;
      headerSize_ = 0;
      lineStart_ = false;
    }
    return Status{};
  };

  if (lineStart_) {
    const int m = classify(0);
    if (m == 0) return 0;
    if (m > 0) {
      std::ignore = deliver(0, true);
      return dashLen;
    }
    lineStart_ = false;
  }

  // Hands over the bytes before the line end at nl and, when decided, the
  // delimiter after it.
  auto settle = [&](std::size_t nl, int m) {
    const std::size_t end = nl > 0 && p[nl - 1] == '\r' ? nl - 1 : nl;
    std::ignore = deliver(end, m > 0);
    return m > 0 ? nl + 1 + dashLen : end;
  };

  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = findDelimiter(p, n, pos);
    if (nl == std::string_view::npos) break;
    const int m = classify(nl + 1);
    if (m >= 0) return settle(nl, m);
    pos = nl + 1;
  }
  // No whole delimiter from pos on, but the last bytes may begin one: a line
  // end followed by a beginning of "--" + boundary.
  const std::size_t tail = std::max(pos, n >= delimiter_.size() ? n - delimiter_.size() + 1 : 0);
  for (std::size_t i = tail; i < n; ++i) {
    if (p[i] == '\n' && classify(i + 1) == 0) return settle(i, 0);
  }
  // A final CR may be the start of the line end before a delimiter.
  const std::size_t end = p[n - 1] == '\r' ? n - 1 : n;
  std::ignore = deliver(end, false);
  return end;
}

// Reads the rest of a delimiter line after "--" + boundary: "--" for the
// closing delimiter, else transport padding and the line end.
std::size_t Parser::delimiterLine(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    switch (state_) {
      case State::AfterBoundary:
        if (c == '-') {
          state_ = State::ClosingDash;
          continue;
        }
        [[fallthrough]];
      case State::Padding:
        if (detail::isSpaceOrTab(c)) {
          state_ = State::Padding;
          if (++headerSize_ > limits_.MaxHeaderBytes) {
            std::ignore = malformed("header block too large");
            return i + 1;
          }
        } else if (c == '\r') {
          state_ = State::DelimiterCR;
        } else if (c == '\n') {
          std::ignore = beginHeaders();
          return i + 1;
        } else {
          std::ignore = malformed("garbage after boundary");
          return i + 1;
        }
        break;
      case State::ClosingDash:
        if (c == '-') {
          state_ = State::Epilogue;
        } else {
          std::ignore = malformed("garbage after boundary");
        }
        return i + 1;
      case State::DelimiterCR:
        if (c == '\n') {
          std::ignore = beginHeaders();
        } else {
          std::ignore = malformed("garbage after boundary");
        }
        return i + 1;
      default:
        return i;
    }
  }
  return n;
}

}  // namespace tw::multipart

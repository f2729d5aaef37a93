/*
 * Fills buffers with kernel random bytes, and turns eight-byte draws from a given source into
 * integers below a bound.
 */
#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tw {

Status SystemRandom(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Wrap("random source", Error::FromErrno(errno)));
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues after those already
    // filled.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// bound must not be zero, since it divides. limit is a multiple of bound, so each remainder is
// equally likely: for bound 10, the top draws from 18446744073709551610 up are drawn again.
Result<std::uint64_t> RandomBelow(const RandomSource& src, std::uint64_t bound) {
  // Reject the top slice of the 64-bit range that would bias the remainder.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    std::uint8_t bytes[8];
    TW_RETURN_IF_ERROR(src(bytes));
    std::uint64_t v;
    std::memcpy(&v, bytes, sizeof v);
    if (v < limit) return v % bound;
  }
}

}  // namespace tw

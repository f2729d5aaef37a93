/*
 * Moves bytes between memory and the streaming code: a reader over a fixed span, a writer that
 * appends, and a loop that turns short reads into full ones.
 */
#include "e2ee/stream.hpp"

#include <algorithm>
#include <cstring>

namespace tw::e2ee {

Result<std::size_t> SpanReader::Read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> BufferWriter::Write(ByteView data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return data.size();
}

Status readFull(ByteReader& reader, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    TW_ASSIGN_OR_RETURN(const std::size_t n, reader.Read(buf.subspan(got)));
    if (n == 0) return Fail(got == 0 ? ErrEndOfInput : ErrUnexpectedEndOfInput);
    // A reader that reports more than it was offered cannot push got past the end.
    got += std::min(n, buf.size() - got);
  }
  return {};
}

}  // namespace tw::e2ee

// The byte reader and byte writer that streaming decryption goes through.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "e2ee/format.hpp"

namespace tw::e2ee {

class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Reads up to buf.size() bytes (buf is never empty) into buf and returns
  // how many were read; 0 means the input has ended.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;

  // Takes data and returns how many bytes were taken. Taking fewer than
  // given without an error counts as ErrShortWrite for the caller.
  virtual Result<std::size_t> Write(ByteView data) = 0;
};

// Reads from bytes in memory that outlive the reader.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(ByteView data) : data_(data) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  std::uint64_t Remaining() const { return data_.size() - pos_; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Appends everything written to a byte vector.
class BufferWriter final : public ByteWriter {
 public:
  explicit BufferWriter(Bytes& out) : out_(out) {}
  Result<std::size_t> Write(ByteView data) override;

 private:
  Bytes& out_;
};

// Fills buf completely. Ends with ErrEndOfInput when the input ended before
// the first byte, ErrUnexpectedEndOfInput when it ended inside buf; a read
// error is returned unchanged.
Status readFull(ByteReader& reader, std::span<std::uint8_t> buf);

}  // namespace tw::e2ee

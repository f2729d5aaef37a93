// Key bytes that wipe themselves. Internal to e2ee.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "e2ee/format.hpp"

namespace tw::e2ee {

// Key bytes that are wiped (OPENSSL_cleanse) when they go out of scope.
// Movable, not copyable, so that exactly one copy of a key exists.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  ByteView View() const { return ByteView(data_.get(), size_); }
  std::span<std::uint8_t> Span() { return std::span(data_.get(), size_); }

  // Keeps the first n bytes (n <= size()); the rest is wiped.
  void Shrink(std::size_t n);

 private:
  void wipe();
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace tw::e2ee

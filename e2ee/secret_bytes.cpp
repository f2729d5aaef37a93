/*
 * Holds secret bytes in a heap buffer with one owner and cleanses them before the memory is given
 * up, on destruction or when a move assignment replaces them.
 */
#include "e2ee/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace tw::e2ee {

SecretBytes::SecretBytes(std::size_t size) : data_(std::make_unique<std::uint8_t[]>(size)), size_(size) {}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Must come first: replacing data_ frees the old buffer without clearing it.
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::wipe() {
  if (data_ != nullptr && size_ > 0) OPENSSL_cleanse(data_.get(), size_);
}

// Cleanses the cut tail now, because wipe() later covers only size_ bytes. From 48 to 32, the last
// 16 are cleared; a larger n changes nothing.
void SecretBytes::Shrink(std::size_t n) {
  if (n >= size_) return;
  OPENSSL_cleanse(data_.get() + n, size_ - n);
  size_ = n;
}

}  // namespace tw::e2ee

#include "util/secret_text.hpp"

#include <string.h>

#include <algorithm>
#include <utility>

namespace vorn::util {

namespace {

// Zeros every byte of the buffer of `s`, its spare capacity included, and
// leaves `s` empty: a std::string that a secret passed through on its way
// into a SecretText (a library's answer, an encoder's buffer).
void wipe(std::string& s) noexcept {
  // Growing to the capacity reallocates nothing and makes the spare bytes
  // part of the text, so they are overwritten too.
  s.resize(s.capacity());
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

SecretText::SecretText(std::string_view text) {
  append(text);
}

SecretText SecretText::taken_from(std::string& text) {
  SecretText out(text);
  wipe(text);
  return out;
}

SecretText::SecretText(const SecretText& other) : SecretText(other.view()) {}

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    SecretText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretText::~SecretText() {
  clear();
}

void SecretText::reserve(std::size_t capacity) {
  if (capacity > capacity_) grow(capacity, {});
}

void SecretText::append(std::string_view more) {
  if (size_ + more.size() > capacity_) {
    grow(std::max(2 * capacity_, size_ + more.size()), more);
    return;
  }
  if (!more.empty()) ::memcpy(data_ + size_, more.data(), more.size());
  size_ += more.size();
}

void SecretText::grow(std::size_t capacity, std::string_view more) {
  // `more` may lie in the old block, which goes only once it is copied.
  SecretText larger;
  larger.data_ = new char[capacity];
  larger.capacity_ = capacity;
  if (size_ != 0) ::memcpy(larger.data_, data_, size_);
  if (!more.empty()) ::memcpy(larger.data_ + size_, more.data(), more.size());
  larger.size_ = size_ + more.size();
  *this = std::move(larger);
}

void SecretText::clear() noexcept {
  if (data_) {
    ::explicit_bzero(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace vorn::util

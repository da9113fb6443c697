// Texts that hold a secret (a password, an account token, a message that
// carries one). A std::string keeps a short text inside itself, and a move
// copies it out and leaves every byte but the first behind; it also hands its
// buffer back to the allocator as it was, on destruction and whenever it grows
// into a larger one. SecretText is the type a secret lives in instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::util {

// A secret text. Its bytes live in a heap block of their own, never inside
// the object, so a move hands the block over and leaves nothing behind; a
// block is overwritten before it goes back to the allocator: on destruction,
// on assignment, and when the text grows into a larger one. A copy is a
// second block, wiped in its turn.
class SecretText {
 public:
  SecretText() noexcept = default;
  explicit SecretText(std::string_view text);
  // The text of `text`, which is wiped.
  static SecretText taken_from(std::string& text);

  SecretText(const SecretText& other);
  SecretText& operator=(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Room for `capacity` bytes without moving again.
  void reserve(std::size_t capacity);
  void append(std::string_view more);
  // Wipes the text and gives its block back.
  void clear() noexcept;

  friend bool operator==(const SecretText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  // Moves the text, followed by `more`, into a new block of `capacity` bytes.
  void grow(std::size_t capacity, std::string_view more);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vorn::util

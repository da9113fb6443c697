// What the program hands back to the allocator. While a FreedMemoryWatch
// lives, every block that its thread frees through operator delete is
// searched for the texts it watches. Blocks allocated meanwhile start out
// zeroed, so a text found in one was written there by its owner and is not
// what an earlier owner of the memory left.
#pragma once

#include <string>
#include <vector>

namespace vorn::test {

class FreedMemoryWatch {
 public:
  // One watch at a time; `texts` should be long enough to be unique.
  explicit FreedMemoryWatch(std::vector<std::string> texts);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Ends the watch: the texts that some freed block held, in the order given.
  std::vector<std::string> found();

  // Frees of this thread are not searched while one lives: a peer's own
  // copies of what it was sent are its business.
  class Aside {
   public:
    Aside();
    ~Aside();
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;
  };

  // Called by the replaced operator delete.
  void search(const void* block, std::size_t size) noexcept;

 private:
  std::vector<std::string> texts_;
  std::vector<char> found_;
};

}  // namespace vorn::test

#include "util/line_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vorn::util {

namespace {

// As much of `bytes` as the descriptor takes without waiting: the count written.
// A full disk takes nothing more now, as a stalled reader does, and may take
// lines again once room is made.
std::size_t write_what_fits(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOSPC || err == EDQUOT) break;
    throw std::system_error(err, std::generic_category());
  }
  return done;
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {
  // A FIFO whose reader stalls would hold every writer of the process in
  // write(2): the line is dropped instead.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category());
  }
}

LineWriter::~LineWriter() {
  ::close(fd_);
}

bool LineWriter::settle() {
  if (owed_.empty()) return true;
  std::size_t done = 0;
  try {
    done = write_what_fits(fd_, owed_);
  } catch (...) {
    owed_.clear();
    throw;
  }
  owed_.erase(0, done);
  return owed_.empty();
}

bool LineWriter::put(std::string_view line) {
  if (!settle()) return false;
  const std::size_t done = write_what_fits(fd_, line);
  if (done == 0 && !line.empty()) return false;
  owed_.assign(line.substr(done));
  return true;
}

}  // namespace vorn::util

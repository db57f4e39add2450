#include "korvel/sounds/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "framework/json/json_string.hpp"
#include "korvel-core/base/text.hpp"

namespace korvel {
namespace {

// Temporary names tried after the first collides with a file there.
constexpr int kTemporaryNameTries = 64;

// Closes a descriptor on every path out; close() of a file being written is
// checked by hand before this runs.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and answers errno of a failed close, else 0.
  int close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

FileError os_error(int code) {
  return FileError{code, os_error_text(code)};
}

// Nanoseconds since 1970 by the system clock, 0 before it.
std::uint64_t unix_nanoseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Creates a new temporary file beside the target; `temporary` names it.
std::optional<FileError> create_temporary(const std::filesystem::path& folder,
                                          std::filesystem::path& temporary, int& fd) {
  const auto pid = static_cast<long long>(::getpid());
  const std::uint64_t stamp = unix_nanoseconds();
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    temporary = folder / (attempt == 0 ? format(".korvel-{}-{}.tmp", pid, stamp)
                                       : format(".korvel-{}-{}-{}.tmp", pid, stamp, attempt));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::nullopt;
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

std::optional<FileError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return FileError{0, "failed to write whole buffer"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Moves the temporary onto the target. Without replacing: an atomic rename
// that refuses an existing target, or, where the file system lacks it, a
// hard link (which refuses one too) and the temporary's removal.
std::optional<FileError> publish(const std::filesystem::path& temporary,
                                 const std::filesystem::path& target, Publish how) {
  if (how == Publish::replace) {
    if (std::rename(temporary.c_str(), target.c_str()) != 0) return os_error(errno);
    return std::nullopt;
  }
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return std::nullopt;
  }
  if (errno == EEXIST) return FileError{EEXIST, os_error_text(EEXIST), true};
  if (errno != EINVAL && errno != ENOSYS) return os_error(errno);
  if (::link(temporary.c_str(), target.c_str()) != 0) {
    const int code = errno;
    return FileError{code, os_error_text(code), code == EEXIST};
  }
  ::unlink(temporary.c_str());
  return std::nullopt;
}

// Why an entry is not read: a folder, anything but a regular file, or a
// length beyond the limit.
std::optional<std::string> refuse_entry(const struct stat& info, std::uintmax_t max_bytes,
                                        std::string_view too_large) {
  if (S_ISDIR(info.st_mode)) return os_error_text(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::string(kNotRegularFile);
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::string(too_large);
  return std::nullopt;
}

}  // namespace

// A file system that cannot sync a folder (EINVAL) has nothing more to offer.
int sync_folder(const std::filesystem::path& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

std::string os_error_text(int code) {
  return format("{} (os error {})", std::generic_category().message(code), code);
}

fw::Outcome<std::string> read_file_bytes(const std::filesystem::path& path,
                                         std::uintmax_t max_bytes, std::string_view too_large) {
  using Result = fw::Outcome<std::string>;
  // The entry's kind and length come first, so that nothing but a regular
  // file of an acceptable length is even opened (opening a device can act
  // on it); what was opened is checked again, in case the entry changed.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Result::failure(os_error_text(errno));
  if (auto refusal = refuse_entry(info, max_bytes, too_large)) return Result::failure(*refusal);
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return Result::failure(os_error_text(errno));
  if (::fstat(file.get(), &info) != 0) return Result::failure(os_error_text(errno));
  if (auto refusal = refuse_entry(info, max_bytes, too_large)) return Result::failure(*refusal);
  // One byte beyond the limit tells a file that grew since fstat.
  const std::size_t limit = static_cast<std::size_t>(max_bytes) + 1;
  std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) {
      if (text.size() >= limit) break;
      text.resize(std::min(limit, text.size() * 2));
    }
    const ssize_t n = ::read(file.get(), text.data() + length, text.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result::failure(os_error_text(errno));
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > max_bytes) return Result::failure(std::string(too_large));
  text.resize(length);
  return text;
}

fw::Outcome<std::string> read_text_file(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                        std::string_view too_large) {
  auto bytes = read_file_bytes(path, max_bytes, too_large);
  if (bytes && !fw::is_valid_utf8(bytes.value())) {
    return fw::Outcome<std::string>::failure(std::string(kNotUtf8));
  }
  return bytes;
}

bool path_entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<FileError> write_file_atomically(const std::filesystem::path& path,
                                               std::string_view bytes, Publish how,
                                               FolderSyncStep* folder_sync) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return FileError{ec.value(), os_error_text(ec.value())};

  std::filesystem::path temporary;
  int fd = -1;
  if (auto error = create_temporary(folder, temporary, fd)) return error;
  Descriptor file(fd);
  std::optional<FileError> error = write_all(file.get(), bytes);
  if (!error && ::fsync(file.get()) != 0) error = os_error(errno);
  if (const int close_error = file.close_checked(); !error && close_error != 0) {
    error = os_error(close_error);
  }
  if (!error) error = publish(temporary, path, how);
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  // Published: the answer is success whatever the sync says.
  FolderSyncStep fallback;
  FolderSyncStep& step = folder_sync != nullptr ? *folder_sync : fallback;
  step.failure.reset();
  if (const int code = step.sync(folder); code != 0) step.failure = os_error(code);
  return std::nullopt;
}

}  // namespace korvel

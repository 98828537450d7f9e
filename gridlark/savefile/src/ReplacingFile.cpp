#include <gk/savefile/ReplacingFile.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gk::save_file {

namespace {

// Links followed at most before giving up, as the kernel does.
constexpr int MAX_LINKS = 40;

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path ends in after following symbolic links, whether or not it
// exists yet; empty, with errno set, for a loop or an unreadable link.
std::string follow_links(std::string path) {
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t size = ::readlink(path.c_str(), link.data(), link.size());
        if (size < 0) return {};
        // A link that grew since lstat is read again.
        if (static_cast<std::size_t>(size) == link.size()) continue;
        link.resize(static_cast<std::size_t>(size));
        path = link.front() == '/' ? link : directory_of(path) + "/" + link;
    }
    errno = ELOOP;
    return {};
}

std::string temporary_prefix(const std::string& target) { return target + ".tmp-"; }

bool write_all(int fd, const char* data, std::size_t size, int& error) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// True for the rest of a temporary's name after the prefix: <pid>-<n>.
bool temporary_suffix(std::string_view rest) {
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (i != dash && (rest[i] < '0' || rest[i] > '9')) return false;
    return true;
}

// Removes the temporaries of earlier saves of target whose writers are gone:
// those on which a lock can be had. The lock is taken on what the name
// opened, and the name removed only while it still names that file.
void remove_abandoned_temporaries(const std::string& target) {
    const std::string prefix = name_of(temporary_prefix(target));
    DIR* dir = ::opendir(directory_of(target).c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.compare(0, prefix.size(), prefix) != 0 || !temporary_suffix(name.substr(prefix.size()))) continue;
        const int fd =
            ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::fstatat(::dirfd(dir), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& target) {
    if (target.empty()) {
        error_ = ENOENT;
        return;
    }
    // Write to the file a symbolic link names rather than replacing the
    // link; a dangling link gets its file made.
    target_ = follow_links(target);
    if (target_.empty()) {
        error_ = errno;
        return;
    }
    struct stat st {};
    const bool existed = ::stat(target_.c_str(), &st) == 0;
    // Renaming would replace a device or pipe by a file, and split the
    // links of a file with several names.
    if (existed && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
        open_in_place();
        return;
    }
    // A file that could not be opened for writing in place stays refused.
    if (existed && ::access(target_.c_str(), W_OK) != 0) {
        error_ = errno;
        return;
    }
    remove_abandoned_temporaries(target_);
    if (!make_temporary()) {
        open_in_place();
        return;
    }
    if (existed) {
        // Owner first: changing it may clear the set-id bits of the mode.
        const uid_t self = ::geteuid();
        if (self == 0 || self == st.st_uid) (void)!::fchown(fd_, st.st_uid, st.st_gid);
        ::fchmod(fd_, st.st_mode & 07777);
    }
}

ReplacingFile::~ReplacingFile() {
    // Removed before the lock goes with the descriptor.
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

bool ReplacingFile::make_temporary() {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_prefix(target_) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // Between making the file and locking it, a clean-up may have taken
        // it for abandoned and removed it; then another name is tried.
        struct stat st {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
            fd_ = fd;
            temp_ = name;
            return true;
        }
        ::close(fd);
    }
    return false;
}

void ReplacingFile::open_in_place() {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    error_ = fd_ < 0 ? errno : 0;
}

bool ReplacingFile::write(const char* data, std::size_t size) { return write_all(fd_, data, size, error_); }

// The rename was refused: the temporary's content goes over the target as
// a write in place would have put it there.
bool ReplacingFile::copy_in_place() {
    const int out = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        error_ = errno;
        return false;
    }
    char buffer[64 * 1024];
    bool ok = ::lseek(fd_, 0, SEEK_SET) == 0;
    if (!ok) error_ = errno;
    while (ok) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error_ = errno;
            ok = false;
        } else if (got == 0) {
            break;
        } else {
            ok = write_all(out, buffer, static_cast<std::size_t>(got), error_);
        }
    }
    if (ok && ::fsync(out) != 0 && errno != EINVAL) {
        error_ = errno;
        ok = false;
    }
    if (::close(out) != 0 && ok) {
        error_ = errno;
        ok = false;
    }
    return ok;
}

bool ReplacingFile::commit() {
    // Pipes and character devices cannot sync (EINVAL); nothing is lost.
    if (::fsync(fd_) != 0 && errno != EINVAL) error_ = errno;
    if (temp_.empty()) {
        if (::close(fd_) != 0 && error_ == 0) error_ = errno;
        fd_ = -1;
        return error_ == 0;
    }
    if (error_ != 0) return false;
    // Renamed while the lock is held, so that no clean-up takes it for left.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        if (!copy_in_place()) return false;
        return true;  // the destructor removes the temporary
    }
    committed_ = true;
    ::close(fd_);
    fd_ = -1;
    // The new name only survives a crash once the directory is synced; the
    // save itself is complete either way.
    const int dir = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace gk::save_file

#include <gk/savefile/ReplacingFile.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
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

// Temporary files are named <target>.tmp-<pid>-<n>, so that the process
// that made one can be told from its name.
std::string temporary_prefix(const std::string& target) { return target + ".tmp-"; }

// The pid in a temporary file's name after the prefix, or 0 when the rest
// is not <pid>-<n>.
pid_t writer_of(std::string_view rest) {
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || dash + 1 == rest.size()) return 0;
    for (const char c : rest)
        if ((c < '0' || c > '9') && c != '-') return 0;
    if (rest.find('-', dash + 1) != std::string_view::npos) return 0;
    pid_t pid = 0;
    for (const char c : rest.substr(0, dash)) pid = pid * 10 + (c - '0');
    return pid;
}

// Removes the temporary files of earlier saves of target whose process has
// ended: a save that crashed between making its file and renaming it. A
// file whose process still runs may be a save under way and is left.
void remove_stale_temporaries(const std::string& target) {
    const std::string directory = directory_of(target);
    const std::string prefix = name_of(temporary_prefix(target));
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const pid_t pid = writer_of(name.substr(prefix.size()));
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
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
    if (existed && !S_ISREG(st.st_mode)) {
        open_in_place();
        return;
    }
    // A file that could not be opened for writing in place stays refused.
    if (existed && ::access(target_.c_str(), W_OK) != 0) {
        error_ = errno;
        return;
    }
    // Renaming over one name of several would split the links.
    if (existed && st.st_nlink > 1) {
        open_in_place();
        return;
    }

    remove_stale_temporaries(target_);
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temp_ = temporary_prefix(target_) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        error_ = errno;
        temp_.clear();
        // The directory takes no new file, but the file itself may
        // still be writable: a save in place beats no save.
        if (existed) open_in_place();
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
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
}

bool ReplacingFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Makes the data durable, then moves it over the target.
bool ReplacingFile::commit() {
    const int fd = fd_;
    fd_ = -1;
    // Pipes and character devices cannot sync (EINVAL); nothing is lost.
    if (::fsync(fd) != 0 && errno != EINVAL) error_ = errno;
    if (::close(fd) != 0 && error_ == 0) error_ = errno;
    if (temp_.empty()) return error_ == 0;
    if (error_ == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) error_ = errno;
    if (error_ != 0) return false;
    committed_ = true;
    // The new name only survives a crash once the directory is synced;
    // the save itself is complete either way.
    const int dir = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void ReplacingFile::open_in_place() {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    error_ = fd_ < 0 ? errno : 0;
}

}  // namespace gk::save_file

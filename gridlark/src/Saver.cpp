#include <gk/SaveLoad.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/log/trivial.hpp>
#include <nlohmann/json.hpp>

#include <gk/ByteString.h>

namespace gk {

namespace {

std::string chunk_key(const Coordinates& c) { return std::to_string(c.x()) + ":" + std::to_string(c.y()); }

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A save file written under a temporary name beside its target and renamed
// over it by commit(), so that the target is never touched until the new
// content is complete; without a commit the temporary file is removed.
// Targets that are not regular files (devices, pipes) cannot be replaced by a
// rename and are written in place.
class ReplacingFile {
public:
    explicit ReplacingFile(const std::string& target) : target_(target) {
        if (target.empty()) {
            error_ = ENOENT;
            return;
        }
        // Write through a symbolic link rather than replacing the link.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
            if (real) target_ = real.get();
        }
        const bool existed = ::stat(target_.c_str(), &st) == 0;
        if (existed && !S_ISREG(st.st_mode)) {
            fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd_ < 0) error_ = errno;
            return;
        }
        // A file that could not be opened for writing in place stays refused.
        if (existed && ::access(target_.c_str(), W_OK) != 0) {
            error_ = errno;
            return;
        }
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            temp_ = target_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) {
            error_ = errno;
            temp_.clear();
            return;
        }
        if (existed) ::fchmod(fd_, st.st_mode & 07777);
    }

    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    ~ReplacingFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
    }

    bool is_open() const { return fd_ >= 0; }
    // errno of the first failure.
    int error() const { return error_; }

    bool write(const char* data, std::size_t size) {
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
    bool commit() {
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

private:
    std::string target_;
    std::string temp_;  // empty when writing in place
    int fd_ = -1;
    int error_ = 0;
    bool committed_ = false;
};

}  // namespace

bool Saver::saveGame(const Game& game, const std::string& filename) {
    ReplacingFile file(filename);
    if (!file.is_open()) {
        BOOST_LOG_TRIVIAL(error) << "[Saver] Unable to open game for saving, do you have permissions to open '"
                                 << filename << "'?";
        return false;
    }

    nlohmann::json root;
    root["version"] = GK_FORMAT_VERSION;
    for (const auto& [coordinates, chunk] : game.board.get_chunks()) {
        const std::string key = chunk_key(coordinates);
        BOOST_LOG_TRIVIAL(info) << "[Saver] Writing chunk " << key << " to save file.";
        const std::unique_ptr<char[]> bytes(chunk.serialize());
        // The library takes only UTF-8; the narrowing below undoes this.
        root["chunks"][key] = bytestring::widen(std::string_view(bytes.get(), Chunk::BYTE_SIZE));
    }

    bytestring::NarrowingBuf narrowed([&file](const char* data, std::size_t size) { return file.write(data, size); });
    std::ostream out(&narrowed);
    out << root;  // compact: no width set on the stream
    out.flush();
    if (!out || !file.commit()) {
        BOOST_LOG_TRIVIAL(error) << "[Saver] Unable to write save file '" << filename
                                 << "': " << std::strerror(file.error());
        return false;
    }

    BOOST_LOG_TRIVIAL(info) << "[Saver] Game saved.";
    return true;
}

}  // namespace gk

/*
 * Checks a save file before it is imported and settles which path the loader will read. The
 * constructor opens the file, copies it first if it can be read only once, and passes each chunk
 * member to one MemberCheck, which remembers the keys seen and throws at the first bad one. The
 * copy lasts as long as the ImportSource.
 */
#include "ImportCheck.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include <gk/Chunk.h>
#include <gk/Typedefs.h>
#include <gk/savefile/SaveFileReader.h>
#include <gk/errors/Error.h>

namespace gk::server {

namespace {

// One side of a key: an int as std::stoi reads it, and nothing after it.
bool whole_int(const std::string& text, int& value) {
    try {
        std::size_t used = 0;
        value = std::stoi(text, &used);
        // For "12x" stoi reads two of three characters, so the text is refused; an empty text
        // makes it throw, which also ends in false.
        return used == text.size();
    } catch (const std::logic_error&) {  // invalid_argument, out_of_range
        return false;
    }
}

// Splits at the first colon, so "1:2:3" becomes "1" and "2:3", and the second part fails in
// whole_int.
bool two_integers(const std::string& key, Coordinates& at) {
    const std::size_t colon = key.find(':');
    if (colon == std::string::npos) return false;
    int x = 0;
    int y = 0;
    if (!whole_int(key.substr(0, colon), x) || !whole_int(key.substr(colon + 1), y)) return false;
    at = Coordinates(x, y);
    return true;
}

// Throws, naming the key, at the first member unsafe to import.
class MemberCheck {
public:
    explicit MemberCheck(const std::string& save_file) : save_file_(save_file) {}

    void operator()(const std::string& key, const std::string* bytes) {
        const std::string name = save_file::printable_key(key);
        Coordinates at{0, 0};
        if (!two_integers(key, at)) refuse("chunk key '" + name + "' is not two integers");
        if (!names_.insert(key).second) refuse("chunk key '" + name + "' appears twice");
        // Compares numbers where the check above compares text: " 1:2" and "1:2" differ as keys
        // but are both chunk (1, 2). The first spelling is kept for the message.
        const auto [first, fresh] = chunks_.emplace(std::make_pair(at.x(), at.y()), key);
        if (!fresh)
            refuse("chunk keys '" + save_file::printable_key(first->second) + "' and '" + name +
                   "' name the same chunk");
        if (bytes && bytes->size() > Chunk::BYTE_SIZE)
            refuse("chunk '" + name + "' holds " + std::to_string(bytes->size()) + " bytes, more than the " +
                   std::to_string(Chunk::BYTE_SIZE) + " of a chunk");
    }

private:
    [[noreturn]] void refuse(const std::string& problem) const {
        throw StoreError("'" + save_file_ + "' is refused for import: " + problem +
                         " (--import-lenient imports it as the game would load it)");
    }

    // Only a reference, so the string passed in must outlive the check.
    const std::string& save_file_;
    std::set<std::string> names_;
    std::map<std::pair<int, int>, std::string> chunks_;
};

[[noreturn]] void cannot_read(const std::string& save_file, int error) {
    throw StoreError("cannot open save file '" + save_file + "': " + std::strerror(error));
}

}  // namespace

ImportSource::ImportSource(const std::string& save_file, bool lenient) : path_(save_file) {
    // Nothing is opened or copied then; path() is the file as given.
    if (lenient) return;
    save_file::InputFile file(save_file);
    if (!file.is_open()) cannot_read(save_file, errno);

    save_file::InputFile* checked = &file;
    std::unique_ptr<save_file::InputFile> copied;
    if (!file.seekable()) {
        copy_ = ::memfd_create("gridlark-import", MFD_CLOEXEC);
        if (copy_ < 0) cannot_read(save_file, errno);
        char buffer[64 * 1024];
        for (std::size_t got; (got = file.read(buffer, sizeof buffer)) > 0;) {
            // write() may take only part of the buffer, so the rest is offered again until all is
            // stored.
            for (std::size_t done = 0; done < got;) {
                const ssize_t written = ::write(copy_, buffer + done, got - done);
                if (written < 0 && errno == EINTR) continue;
                if (written < 0) cannot_read(save_file, errno);
                done += static_cast<std::size_t>(written);
            }
        }
        // Opening this path reads the copy from its beginning, as often as needed, but works only
        // while copy_ stays open.
        path_ = "/proc/self/fd/" + std::to_string(copy_);
        copied = std::make_unique<save_file::InputFile>(path_);
        if (!copied->is_open()) cannot_read(save_file, errno);
        checked = copied.get();
    }

    MemberCheck check(save_file);
    try {
        // Passed by reference, so that one object sees every key.
        save_file::visit_chunk_members(*checked, std::ref(check));
    } catch (const StoreError&) {
        // Rethrown here, or the handler below would swallow the refusal.
        throw;
    } catch (const std::exception&) {
        // No JSON: the loader says so in its own words.
    }
}

ImportSource::~ImportSource() {
    if (copy_ >= 0) ::close(copy_);
}

}  // namespace gk::server

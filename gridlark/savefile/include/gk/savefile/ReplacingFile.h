#ifndef GK_SAVEFILE_REPLACINGFILE_H
#define GK_SAVEFILE_REPLACINGFILE_H

#include <cstddef>
#include <string>

namespace gk::save_file {

// A save file written under a temporary name beside its target and renamed
// over it by commit(), so that the target is untouched until the new content
// is complete; without a commit the temporary file is removed.
//
// Wherever that route is closed the file is written in place, as opening the
// target for writing would: targets that a rename would not replace as they
// are (devices and pipes, files with several hard links), a directory that
// takes no temporary file (read-only, or a name too long for the suffix),
// and a rename that fails (a bind-mounted file, another user's file in a
// sticky directory). The temporary's content is then copied over the target.
//
// A temporary is named <target>.tmp-<pid>-<n>, and its writer holds an
// exclusive flock on it from making it until it is renamed or removed. A
// temporary of the same target that nobody holds a lock on was left by a
// writer that ended first, on this host or any other, and is removed.
class ReplacingFile {
public:
    explicit ReplacingFile(const std::string& target);
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();

    bool is_open() const { return fd_ >= 0; }
    // errno of the first failure.
    int error() const { return error_; }

    bool write(const char* data, std::size_t size);

    // Makes the data durable and puts it in place of the target.
    bool commit();

private:
    bool make_temporary();
    void open_in_place();
    bool copy_in_place();

    std::string target_;
    std::string temp_;  // empty when writing in place
    int fd_ = -1;
    int error_ = 0;
    bool committed_ = false;
};

}  // namespace gk::save_file

#endif

#ifndef GK_SAVEFILE_REPLACINGFILE_H
#define GK_SAVEFILE_REPLACINGFILE_H

#include <cstddef>
#include <string>

namespace gk::save_file {

// A save file written under a temporary name beside its target and renamed
// over it by commit(), so that the target is never touched until the new
// content is complete; without a commit the temporary file is removed.
// Targets that a rename would not replace as they are (devices and pipes,
// files with several hard links) are written in place, and so is a file in
// a directory where no temporary file can be made.
class ReplacingFile {
public:
    // is_open() is false, and error() says why, when no file could be
    // opened for writing.
    explicit ReplacingFile(const std::string& target);
    // Removes the temporary file unless it was committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // errno of the first failure.
    int error() const { return error_; }

    // False, with error() set, when the bytes could not all be written.
    bool write(const char* data, std::size_t size);
    // Makes the data durable, then moves it over the target. False, with
    // error() set, when that failed (the target is then as it was).
    bool commit();

private:
    void open_in_place();

    std::string target_;
    std::string temp_;  // empty when writing in place
    int fd_ = -1;
    int error_ = 0;
    bool committed_ = false;
};

}  // namespace gk::save_file

#endif

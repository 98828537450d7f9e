#ifndef GK_SERVER_IMPORTCHECK_H
#define GK_SERVER_IMPORTCHECK_H

#include <string>

namespace gk::server {

// The save file that --import loads, looked at before the world is touched.
//
// The game's loader reads leniently what a hand-edited or damaged file may
// hold; loaded into a live world that would silently change chunks. Unless
// `lenient`, the file is refused with a StoreError naming the first member
// of "chunks" that is:
//  - a key that is not two integers x ":" y (blanks before a number and a
//    sign are taken, nothing after the digits), such as "1:2:3";
//  - a key that appears twice, or two keys that name one chunk (" 1:2" and
//    "1:2"): the loader keeps only one of them;
//  - a chunk string longer than a chunk's 256 bytes: the loader keeps only
//    its first 256.
// Text that is no JSON, a wrong version and strings too short are left to
// the loader, which refuses them itself.
//
// A file that can be read only once (a pipe, a process substitution) is
// first copied into an anonymous file, so that the check and the loader
// each read all of it; path() names what the loader is to read.
class ImportSource {
public:
    ImportSource(const std::string& save_file, bool lenient);
    ~ImportSource();
    ImportSource(const ImportSource&) = delete;
    ImportSource& operator=(const ImportSource&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int copy_ = -1;  // the anonymous copy of a pipe, when there is one
};

}  // namespace gk::server

#endif

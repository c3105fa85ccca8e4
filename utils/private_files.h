#pragma once
// Private working files of a cast: a folder only this user can enter, under $TMPDIR (or /tmp),
// removed with everything in it when its owner goes away. Subtitles converted for a cast, tracks
// taken out of the media and the file a burn-in draws from live there for the cast's length.
//
// Threads: a PrivateDir is used by one thread at a time.

#include <memory>
#include <string>

#include "base/error.h"

namespace velza::utils {

class PrivateDir {
  public:
    // A new folder "velza-<prefix>-XXXXXX", mode 0700. Error: "private folder: <reason>".
    [[nodiscard]] static Result<std::unique_ptr<PrivateDir>> make(const std::string& prefix);
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    // The path of a file named `name` inside the folder.
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `bytes` to the file `name` (mode 0600, replaced when there).
    [[nodiscard]] Result<std::string> write(const std::string& name, std::string_view bytes) const;

  private:
    explicit PrivateDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Removes every private folder still there, with what is in it: for the ways out of the process
// that run no destructors (std::_Exit after a cast); std::exit does it by itself. Any thread.
void remove_private_dirs();

}  // namespace velza::utils

// SPDX-License-Identifier: MIT
// Outputs that appear whole or not at all.
//
// A conversion writes into a new file beside its target and puts it in the
// target's place only once everything is written, so a failure leaves an existing
// target as it was and no partial file. Where the file system allows, the new file
// is a file without a name (O_TMPFILE), which nothing else can open and which
// vanishes with the program however it ends: a new target is linked under its name
// once complete, and for an existing one the file is linked under a temporary name
// beside it (".dvx-" and eight letters or digits) and at once renamed over it.
// Elsewhere the new file is created with O_EXCL under such a temporary name, so that
// no existing file, and no symbolic link someone put there, is ever opened. Either
// way it is written only through the descriptor that made it. An existing target
// keeps its permission bits (and, where the system lets us, its owner); until it
// has them, the new file is readable by the user alone. One the user may not write,
// or a read-only one (no write permission for anyone), is refused. A target that is
// a symbolic link is written through: the file the link names is replaced, in that
// file's folder, and the link stays. A target that is a device or a pipe (/dev/full,
// a FIFO), or standard output ("-"), is written directly.
#ifndef DORVEX_TOOLS_OUTPUT_FILE_H
#define DORVEX_TOOLS_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dorvex.h"

namespace dvx::tool {

// The name that stands for standard output.
inline constexpr char kStandardOutput[] = "-";

// The prefix of the temporaries' names.
inline constexpr char kTemporaryPrefix[] = ".dvx-";

class OutputFile {
  public:
    explicit OutputFile(std::string target) : target_(std::move(target)) {}
    ~OutputFile();  // removes the temporary unless commit() succeeded
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary (or opens the device). On failure sets `reason`.
    bool open(std::string& reason);
    // Writes `count` bytes through the descriptor that open() made.
    bool write(const void* bytes, std::size_t count, std::string& reason);
    // Writes `head`, then `rest`, in one call where the system takes them so.
    bool write(const void* head, std::size_t headCount, const void* rest, std::size_t restCount,
               std::string& reason);
    // A write callback for dorvex_encoder_encode_stream, with an OutputFile as `user`; after
    // a failure, writeFailure() says why.
    static std::ptrdiff_t DORVEX_CALL writeCallback(void* user, const void* data, std::size_t size);
    const std::string& writeFailure() const { return writeFailure_; }
    // Closes the file and renames the temporary over the target.
    bool commit(std::string& reason);

    // Whether the output, once open, is written straight to its target (standard
    // output, a device or a pipe): what is written there cannot be taken back.
    bool direct() const { return fd_ >= 0 && !unnamed_ && temporary_.empty(); }
    // Empties what was written so far, to write the file again from its start (an
    // output that is not direct). False, `reason` set, on failure.
    bool rewind(std::string& reason);

    // The temporary being written (empty for a direct output or a file without a
    // name), for tests.
    const std::string& temporary() const { return temporary_; }

  private:
    // Makes the temporary beside the target under a new random name: a new file of
    // `mode`, or the name of the file without a name being written.
    bool openTemporary(mode_t mode, std::string& reason);
    void discard();

    std::string target_;
    std::string final_;      // the target, its symbolic links followed
    std::string temporary_;  // beside final_, or empty when writing directly
    std::string writeFailure_;
    int fd_ = -1;
    bool unnamed_ = false;   // fd_ is a file without a name yet (O_TMPFILE)
    bool replaces_ = false;  // the target existed when open() looked
    int slot_ = -1;          // entry in the table the signal handler cleans up
    bool committed_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporaries of unfinished outputs
// before the program ends (a signal that was ignored when the program started stays
// ignored, as under nohup), and turns a file-size limit (SIGXFSZ) into an ordinary
// write error.
void installOutputCleanup();

// While `hold`, the first SIGINT (Ctrl-C, which the program writing a stream into a
// pipe gets too) does not end the program but only sets interruptRequested(), so
// that what was read so far can still be written; another SIGINT ends it as ever.
void holdInterrupts(bool hold);
bool interruptRequested();

// "Permission denied" and so on, for an errno value.
std::string systemError(int error);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_OUTPUT_FILE_H

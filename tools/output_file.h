// Outputs that appear whole or not at all.
//
// A conversion writes into a fresh temporary file beside its target (same folder,
// unique hidden name) and renames it over the target only once everything has been
// written, so a failure leaves an existing target as it was and no partial file.
// Where the target does not exist yet, the temporary is a file without a name in
// the target's folder, given the target's name once complete (a writer that opens
// it by name is given its entry in /proc). A target that is a device or a pipe (/dev/full,
// a FIFO), or standard output ("-"), is written directly.
#ifndef DORVEX_TOOLS_OUTPUT_FILE_H
#define DORVEX_TOOLS_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace dvx::tool {

// The name that stands for standard output.
inline constexpr char kStandardOutput[] = "-";

class OutputFile {
  public:
    explicit OutputFile(std::string target) : target_(std::move(target)) {}
    ~OutputFile();  // removes the temporary unless commit() succeeded
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary (or opens the device). On failure sets `reason`. The
    // output is then written through write(), or by a writer that opens
    // writePath() itself after closeForWriter().
    bool open(std::string& reason);
    // The name to write to: the temporary (for a file without a name, its entry in
    // /proc), or the target itself for a device.
    const std::string& writePath() const { return writePath_; }
    // Writes through the descriptor that open() made.
    bool write(const std::uint8_t* bytes, std::size_t count, std::string& reason);
    // Writes `head`, then `rest`, in one call where the system takes them so.
    bool write(const std::uint8_t* head, std::size_t headCount, const std::uint8_t* rest,
               std::size_t restCount, std::string& reason);
    // Closes the descriptor, keeping the file for a writer that opens it by name (a
    // file without a name stays open: it lasts only as long).
    bool closeForWriter(std::string& reason);
    // Closes what is still open and renames the temporary over the target.
    bool commit(std::string& reason);

  private:
    bool commitUnnamed(std::string& reason);
    void discard();

    std::string target_;
    std::string writePath_;
    int fd_ = -1;
    int slot_ = -1;  // entry in the table the signal handler cleans up
    bool direct_ = false;
    bool unnamed_ = false;  // a file without a name yet; writePath_ is its /proc entry or empty
    bool committed_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporaries of unfinished outputs
// before the program ends, and turns a file-size limit (SIGXFSZ) into an ordinary
// write error.
void installOutputCleanup();

// "Permission denied" and so on, for an errno value.
std::string systemError(int error);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_OUTPUT_FILE_H

#include "tools/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dorvex.h"
#include "tools/bmp.h"
#include "tools/console.h"
#include "tools/gif_inspect.h"
#include "tools/output_file.h"

namespace dvx::tool {
namespace {

// What the library reported during the conversion on this thread, with the errno
// of the moment (the reports follow the failed call at once).
struct LibraryReport {
    std::string text;
    int error = 0;
};

struct Job {
    const std::string& input;
    const std::string& output;
    std::vector<LibraryReport> reports;
};

thread_local Job* currentJob = nullptr;

class JobScope {
  public:
    explicit JobScope(Job& job) { currentJob = &job; }
    ~JobScope() { currentJob = nullptr; }
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;
};

void onLibraryReport(const char* text, const char* caption, unsigned, void*) {
    const int error = errno;
    if (currentJob) {
        currentJob->reports.push_back({text ? text : "", error});
        return;
    }
    printError("", std::string(caption ? caption : "error") + ": " + (text ? text : ""));
}

bool isWriteError(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO || error == EROFS;
}

// The library's report, said in words and put on the file it is about.
Failure failureFromReport(const Job& job, const LibraryReport& report) {
    const std::string& text = report.text;
    const std::string cause = report.error != 0 ? ": " + systemError(report.error) : "";
    if (text == "file  opening error gifdecod") return {job.input, "could not open file" + cause};
    if (text == "error: could not open output file") {
        return {job.output, "could not open output file" + cause};
    }
    if (text == "Error writing to gif file") {
        return {job.output, "could not write output file" +
                                (isWriteError(report.error) ? cause : std::string())};
    }
    if (text.find("alloc error") != std::string::npos ||
        text.find("lock error") != std::string::npos) {
        return {job.input, "not enough memory for the image"};
    }
    return {job.input, text};
}

constexpr char kOutputIsInput[] = "is the input file; not overwritten";

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the file straight into `bytes`: a regular file in two reads, the second one
// finding its end (a byte of room more than its size lets a file that has grown
// since be read on), a pipe in growing steps.
bool readWholeFile(const std::string& path, Bytes& bytes, std::string& reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = "could not open file: " + systemError(errno);
        return false;
    }
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
                         std::uint64_t(st.st_size) < SIZE_MAX / 2;
    std::size_t have = 0;
    try {
        bytes.resize(regular ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
        for (;;) {
            if (have == bytes.size()) bytes.resize(bytes.size() * 2);
            const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                reason = "could not read file: " + systemError(errno);
                ::close(fd);
                return false;
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    bytes.resize(have);
    return true;
}

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// A DIB handle the library returned, freed when it goes.
struct DibBlock {
    HGLOBAL handle;
    std::uint8_t* bytes = nullptr;
    explicit DibBlock(HGLOBAL h) : handle(h) {}
    ~DibBlock() {
        if (bytes) GlobalUnlock(handle);
        GlobalFree(handle);
    }
    DibBlock(const DibBlock&) = delete;
    DibBlock& operator=(const DibBlock&) = delete;
};

// Standard input copied into a temporary file, which the decoder can open by name
// and the explanation of a failure can read a second time.
class SpooledInput {
  public:
    SpooledInput() = default;
    SpooledInput(const SpooledInput&) = delete;
    SpooledInput& operator=(const SpooledInput&) = delete;
    ~SpooledInput() {
        if (!path.empty()) unlink(path.c_str());
    }

    bool fill(std::string& reason) {
        const char* folder = std::getenv("TMPDIR");
        std::string name =
            std::string(folder && *folder ? folder : "/tmp") + "/dorvex-stdin.XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            reason = "could not store standard input: " + systemError(errno);
            return false;
        }
        path = name;
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n == 0) break;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || ::write(fd, chunk, static_cast<std::size_t>(n)) != n) {
                reason = "could not store standard input: " + systemError(errno);
                ::close(fd);
                return false;
            }
        }
        if (::close(fd) != 0) {
            reason = "could not store standard input: " + systemError(errno);
            return false;
        }
        return true;
    }

    std::string path;
};

std::optional<Failure> decodeFile(const std::string& input, const std::string& output,
                                  Workspace* workspace) {
    SpooledInput spool;
    std::string source = input;
    if (input == kStandardInput) {
        std::string reason;
        if (!spool.fill(reason)) return Failure{input, reason};
        source = spool.path;
    }
    Job job{input, output, {}};
    HGLOBAL handle;
    {
        JobScope scope(job);
        if (workspace && workspace->helpers) {
            handle = static_cast<HGLOBAL>(decoder::gifFileToDibShared(
                *workspace->decoder, source.c_str(), *workspace->helpers, *workspace->pieces));
        } else if (workspace) {
            handle =
                static_cast<HGLOBAL>(decoder::gifFileToDib(*workspace->decoder, source.c_str()));
        } else {
            handle = GIF_FILE_TO_DIB(source.c_str());
        }
    }
    if (!handle) {
        if (!job.reports.empty()) return failureFromReport(job, job.reports.front());
        std::string reason = explainDecodeFailure(source);
        return Failure{input, reason.empty() ? "could not decode the file" : reason};
    }
    DibBlock dib(handle);
    dib.bytes = static_cast<std::uint8_t*>(GlobalLock(handle));
    const std::size_t size = GlobalSize(handle);
    if (!dib.bytes || size < decoder::GifReader::kHeaderBytes) {
        return Failure{input, "could not read the decoded image"};
    }
    const std::uint32_t width = le32(dib.bytes + 4);
    const std::uint32_t height = le32(dib.bytes + 8);
    if (width == 0 || height == 0) {
        return Failure{input, "the image is empty (" + std::to_string(width) + " x " +
                                  std::to_string(height) + " pixels)"};
    }

    if (sameFile(input, output)) return Failure{output, kOutputIsInput};
    std::uint8_t fileHeader[kFileHeaderBytes];
    makeFileHeader(dib.bytes, size, fileHeader);
    OutputFile out(output);
    std::string reason;
    if (!out.open(reason) || !out.write(fileHeader, sizeof fileHeader, dib.bytes, size, reason) ||
        !out.commit(reason)) {
        return Failure{output, reason};
    }
    return std::nullopt;
}

std::optional<Failure> encodeFile(const std::string& input, const std::string& output,
                                  Workspace* workspace) {
    Bytes bmp;
    Bytes dib;
    std::string reason;
    if (!readWholeFile(input, bmp, reason) ||
        !encoderDibFromBmp(bmp.data(), bmp.size(), dib, reason)) {
        return Failure{input, reason};
    }
    bmp = Bytes();

    if (sameFile(input, output)) return Failure{output, kOutputIsInput};
    OutputFile out(output);
    if (!out.open(reason) || !out.closeForWriter(reason)) return Failure{output, reason};
    Job job{input, output, {}};
    int written;
    {
        JobScope scope(job);
        const char* path = out.writePath().c_str();
        written = workspace ? encoder::gifEncode(*workspace->encoder, path, dib.data())
                            : GIFENCODE(path, dib.data());
    }
    if (!written) {
        if (!job.reports.empty()) return failureFromReport(job, job.reports.front());
        return Failure{output, "could not write output file"};
    }
    if (!out.commit(reason)) return Failure{output, reason};
    return std::nullopt;
}

}  // namespace

namespace {

// Value-initialises the object in place: zeroes, then the members' own initialisers,
// as for the library's shared state in a fresh process.
template <typename T>
void renewInPlace(T* object) {
    if (!object) return;
    std::destroy_at(object);
    std::construct_at(object);
}

}  // namespace

void Workspace::renew() {
    renewInPlace(decoder.get());
    renewInPlace(encoder.get());
}

Workspace::Workspace(Direction direction) {
    if (direction == Direction::Decode) {
        decoder = std::make_unique<decoder::DecoderState>();
        pieces = std::make_unique<decoder::PieceTables>();
    } else {
        encoder = std::make_unique<encoder::EncoderState>();
    }
}

std::optional<Failure> convertFile(Direction direction, const std::string& input,
                                   const std::string& output, Workspace* workspace) {
    if (isDirectory(input)) return Failure{input, "is a directory"};
    if (workspace) workspace->renew();
    try {
        return direction == Direction::Decode ? decodeFile(input, output, workspace)
                                              : encodeFile(input, output, workspace);
    } catch (const std::bad_alloc&) {
        return Failure{input, "not enough memory for the image"};
    }
}

void installLibraryReportHandler() {
    DorvexSetMessageHandler(onLibraryReport, nullptr);
}

}  // namespace dvx::tool

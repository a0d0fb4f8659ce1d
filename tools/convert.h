// One file converted: GIF to BMP or BMP to GIF, with every failure turned into the
// file it concerns and a reason in words.
#ifndef DORVEX_TOOLS_CONVERT_H
#define DORVEX_TOOLS_CONVERT_H

#include <memory>
#include <optional>
#include <string>

#include "decoder/gif_decoder.h"
#include "encoder/gif_encoder.h"

namespace dvx::tool {

enum class Direction { Decode, Encode };

// The input name that stands for standard input.
inline constexpr char kStandardInput[] = "/dev/stdin";

// The codec state of one batch worker, allocated once. A conversion without one
// goes through the library's exported functions, which share one state behind the
// library lock.
struct Workspace {
    explicit Workspace(Direction direction);
    // Puts the state back as a new process has it, so that what a file gives never
    // depends on the files the worker converted before it (a damaged image may read
    // table entries that its own data never wrote).
    void renew();

    std::unique_ptr<decoder::DecoderState> decoder;
    std::unique_ptr<encoder::EncoderState> encoder;
    // Tables for expanding pieces of a large image, this worker's own or another's;
    // with `helpers` set, a large image of this worker is shared with them.
    std::unique_ptr<decoder::PieceTables> pieces;
    decoder::ExpansionHelpers* helpers = nullptr;
};

struct Failure {
    std::string file;
    std::string reason;
};

// Converts `input` into `output`, replacing `output` only when the conversion has
// succeeded. nullopt on success.
std::optional<Failure> convertFile(Direction direction, const std::string& input,
                                   const std::string& output, Workspace* workspace);

// Routes the library's reports into the failure of the conversion running on the
// reporting thread. Called once, before any conversion.
void installLibraryReportHandler();

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_CONVERT_H

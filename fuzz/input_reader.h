// SPDX-License-Identifier: MIT
// The fuzz input read as a stream of little-endian numbers: past its end every byte
// reads as 0, so that any input describes something.
#ifndef DORVEX_FUZZ_INPUT_READER_H
#define DORVEX_FUZZ_INPUT_READER_H

#include <cstddef>
#include <cstdint>

namespace dvx::fuzz {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() {
        const std::uint16_t lo = byte();
        return static_cast<std::uint16_t>(lo | byte() << 8);
    }
    std::uint32_t dword() {
        const std::uint32_t lo = word();
        return lo | std::uint32_t{word()} << 16;
    }
};

}  // namespace dvx::fuzz

#endif  // DORVEX_FUZZ_INPUT_READER_H

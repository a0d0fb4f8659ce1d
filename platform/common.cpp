// SPDX-License-Identifier: MIT
// What the platform layer does alike on every system: the texts, captions and
// styles of the library's reports, in one table, and the names of temporaries.
#include <atomic>
#include <cstring>

#include "platform/platform.h"

namespace dvx::platform {
namespace {

// Turns a Message value into a message box by using it as an index into a constant table, and
// builds names for temporary files in two steps. temporaryName allocates the whole name with its
// random tail empty; randomName then fills that tail, and can refill it for another try without
// allocating.
struct Report {
    const char* text;
    const char* caption;  // null: the system's default caption
    unsigned style;
};

constexpr Report kReports[] = {
    {"file  opening error gifdecod", nullptr, kStyleError},
    {"hBMI alloc error gif", nullptr, kStyleNotice},
    {"Class m_hBMI Lock error gif", nullptr, kStyleNotice},
    {"memory alloc error HUGE", nullptr, kStyleError},
    {"memory lock error HUGE", nullptr, kStyleError},
    {"local alloc error -interlaced gif table", nullptr, kStyleError},
    {"local lock error -interlaced gif table", nullptr, kStyleError},
    {"error: could not open output file", "File Error", kStyleError},
    {"Error writing to gif file", "GIF write error", kStyleError},
};
// Compares the count alone: the rows must be kept in the order of Message by hand.
static_assert(sizeof kReports / sizeof kReports[0] ==
              static_cast<std::size_t>(Message::WriteError) + 1);

}  // namespace

void report(Message message) {
    const Report& r = kReports[static_cast<std::size_t>(message)];
    messageBox(nullptr, r.text, r.caption, r.style);
}

namespace {
constexpr char kTemporaryPrefix[] = ".dvx-";
constexpr std::size_t kRandomChars = 8;
}  // namespace

char* temporaryName(const char* target, std::size_t folder, char*& random) {
    // The prefix's sizeof includes the NUL: for "/tmp/", 5 + 6 + 8 = 19 bytes.
    auto* name = static_cast<char*>(heapAlloc(folder + sizeof kTemporaryPrefix + kRandomChars));
    if (!name) return nullptr;
    std::memcpy(name, target, folder);
    std::memcpy(name + folder, kTemporaryPrefix, sizeof kTemporaryPrefix - 1);
    random = name + folder + sizeof kTemporaryPrefix - 1;
    random[0] = '\0';
    return name;
}

void randomName(char* out, std::uint64_t seed) {
    static std::atomic<std::uint64_t> counter{0};
    // The counter separates calls made with an equal seed, even from several threads.
    std::uint64_t x = seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    static constexpr char kHex[] = "0123456789abcdef";
    // Takes the low 32 bits, lowest digit first: 0x1234abcd gives "dcba4321".
    for (std::size_t i = 0; i < kRandomChars; ++i) out[i] = kHex[(x >> (4 * i)) & 15];
    out[kRandomChars] = '\0';
}

}  // namespace dvx::platform

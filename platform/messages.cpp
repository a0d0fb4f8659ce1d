// The texts, captions and styles of the library's reports, in one table.
#include "platform/platform.h"

namespace dvx::platform {
namespace {

struct Report {
    const char* text;
    const char* caption;  // null: the system's default caption
    unsigned style;
};

// The position of a row is its key, so a new message needs its row at the same place as its
// enumerator: EncoderOpen, value 7, finds the "File Error" row.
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
// Breaks the build when the enum grows or shrinks without the table, which keeps the unchecked
// index in report within bounds for every named Message.
static_assert(sizeof kReports / sizeof kReports[0] ==
              static_cast<std::size_t>(Message::WriteError) + 1);

}  // namespace

void report(Message message) {
    const Report& r = kReports[static_cast<std::size_t>(message)];
    messageBox(nullptr, r.text, r.caption, r.style);
}

}  // namespace dvx::platform

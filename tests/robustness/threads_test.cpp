// Sixteen threads encode and decode at once, through the exported entry points and
// through codec states of their own, for a few seconds: every result is exactly
// the one a single thread gets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "decoder/gif_decoder.h"
#include "encoder/gif_encoder.h"
#include "robustness_support.h"

namespace dvx::test {
namespace {

// Atomic because a report may come from several worker threads at once, and at namespace scope
// because the handler is a plain function that cannot capture a local.
std::atomic<int> threadReports{0};
void countReport(const char*, const char*, unsigned, void*) {
    ++threadReports;
}

struct EncodeJob {
    Bytes dib;
    Bytes expected;  // the file a single thread writes
};

struct DecodeJob {
    std::string path;
    std::optional<Bytes> expected;  // the block a single thread gets
};

TEST(Threads, MixedEncodesAndDecodesMatchOneThread) {
    constexpr int kThreads = 16;
    constexpr auto kRunFor = std::chrono::seconds(3);

    // Pictures of every kind the encoder sees: tiny, odd widths, every depth, large.
    std::vector<EncodeJob> encodes;
    const struct {
        int w, h, bpp;
        Fill fill;
    } pictures[] = {{1, 1, 1, Fill::Flat},        {5, 3, 2, Fill::Gradient},
                    {37, 23, 4, Fill::Random},    {129, 65, 8, Fill::Random},
                    {300, 200, 8, Fill::Stripes}, {640, 480, 6, Fill::Random}};
    ScratchFile single("threads-single.gif");
    for (const auto& p : pictures) {
        EncodeJob job;
        // Seed 11 doubles as the colour index of a flat picture, reduced to the palette: the 1x1
        // picture at 1 bit holds index 11 % 2 = 1.
        job.dib = encoderDib(makePicture(p.w, p.h, p.bpp, p.fill, 11));
        ASSERT_EQ(GIFENCODE(single.c_str(), job.dib.data()), 1);
        job.expected = readFile(single.path());
        encodes.push_back(std::move(job));
    }

    // Our own files, and corpus files with interlacing, extensions and short data.
    std::vector<DecodeJob> decodes;
    // A decode job keeps only a path, so the ScratchFile objects are held here until the test
    // ends.
    std::vector<std::unique_ptr<ScratchFile>> inputs;
    for (std::size_t i = 0; i < encodes.size(); ++i) {
        inputs.push_back(std::make_unique<ScratchFile>("threads-in-" + std::to_string(i) + ".gif"));
        writeFile(inputs.back()->path(), encodes[i].expected);
        decodes.push_back({inputs.back()->path(), {}});
    }
    for (const char* name : {"giflib_treescap-interlaced.gif", "giflib_fire.gif",
                             "pillow_hopper.gif", "wuffs_artificial_pixel-data-not-enough.gif"}) {
        const std::string path = kCorpusDir + "/" + name;
        // An absent corpus file is skipped, so the job list has 12 to 16 entries.
        if (fileExists(path)) decodes.push_back({path, {}});
    }
    for (DecodeJob& job : decodes) job.expected = decodeBlock(job.path);

    // Installed only after the single-thread results are made, so the count covers nothing but the
    // threaded run.
    dorvex_set_message_handler(countReport, nullptr, nullptr);
    threadReports = 0;
    std::atomic<long> mismatches{0};
    std::atomic<long> jobsDone{0};
    std::mutex firstMismatchMutex;
    std::string firstMismatch;
    // Counts every mismatch but keeps the text of the first only; the string needs the mutex, the
    // counter does not.
    auto mismatch = [&](const std::string& what) {
        ++mismatches;
        std::lock_guard<std::mutex> guard(firstMismatchMutex);
        if (firstMismatch.empty()) firstMismatch = what;
    };

    const auto deadline = std::chrono::steady_clock::now() + kRunFor;
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized: each thread writes only its own element,
    // and the totals are read after the join.
    std::vector<long> perThread(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half the threads also use codec states of their own, which need no lock.
            auto encoder = std::make_unique<encoder::EncoderState>();
            auto decoder = std::make_unique<decoder::DecoderState>();
            ScratchFile out("threads-out-" + std::to_string(t) + ".gif");
            const std::size_t jobs = encodes.size() + decodes.size();
            // Each thread starts at its own job and steps by 7. With 16 jobs, thread 0 takes 0, 7,
            // 14, 5 and so on, reaching all 16 before repeating, while the other threads are at
            // different places.
            for (std::size_t i = static_cast<std::size_t>(t);
                 std::chrono::steady_clock::now() < deadline; i += 7) {
                const std::size_t j = i % jobs;
                // Odd threads switch to their own states on every second pass over the job list.
                // With 16 jobs, thread 1 uses the exported calls for i = 1, 8 and 15, then its own
                // states for 22 and 29.
                const bool own = t % 2 == 1 && (i / jobs) % 2 == 1;
                if (j < encodes.size()) {
                    const EncodeJob& job = encodes[j];
                    const int r = own ? encoder::gifEncode(*encoder, out.c_str(), job.dib.data())
                                      : GIFENCODE(out.c_str(), job.dib.data());
                    if (r != 1 || readFile(out.path()) != job.expected) {
                        mismatch("encode of picture " + std::to_string(j));
                    }
                } else {
                    const DecodeJob& job = decodes[j - encodes.size()];
                    const std::optional<Bytes> got =
                        own ? blockBytes(decoder::gifFileToDib(*decoder, job.path.c_str()))
                            : blockBytes(GIF_FILE_TO_DIB(job.path.c_str()));
                    // Two empty optionals compare equal, so a file that gives no block on one
                    // thread must give none here either.
                    if (got != job.expected) mismatch("decode of " + job.path);
                }
                ++perThread[t];
                ++jobsDone;
            }
        });
    }
    // The workers use this function's locals by reference, so they must all end before the results
    // are read and the locals go away.
    for (std::thread& th : threads) th.join();
    dorvex_set_message_handler(nullptr, nullptr, nullptr);

    EXPECT_EQ(mismatches.load(), 0) << "first: " << firstMismatch;
    EXPECT_EQ(threadReports.load(), 0);
    // A thread that found the deadline already past would have compared nothing, and its silence
    // must not count as success.
    for (int t = 0; t < kThreads; ++t) EXPECT_GT(perThread[t], 0) << "thread " << t;
    EXPECT_TRUE(noLiveBlocks());
    RecordProperty("jobs", static_cast<int>(jobsDone.load()));
}

}  // namespace
}  // namespace dvx::test

// Lines per second through line mode against raw mode, in the same run.
//
// A TWSocket sends kLines lines of 32 bytes (CR LF included) over loopback in 64 KiB blocks;
// the receiver either runs in line mode, reading each line in its data event, or in raw mode,
// reading whole blocks and counting the line ends itself. items_per_second is lines per
// second of CPU time (both ends, kernel included).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/LoopbackPair.h"
#include "net/WSocket.h"

namespace qv {
namespace {

constexpr int kLineLength = 32;
constexpr size_t kLines = 1 << 20;
constexpr size_t kChunk = 64 << 10;

void Lines(benchmark::State& State, bool LineMode) {
  bench::TLoopbackPair<> pair;
  TWSocket* sender = pair.Sender;
  TWSocket* receiver = pair.Receiver;
  receiver->SetLineMode(LineMode);

  std::string line(kLineLength - 2, 'l');
  line += "\r\n";
  std::string chunk;
  while (chunk.size() + line.size() <= kChunk) chunk += line;
  const size_t linesPerChunk = chunk.size() / line.size();
  const size_t chunks = kLines / linesPerChunk;

  size_t sentChunks = 0, lines = 0;
  std::vector<char> buf(kChunk);
  receiver->OnDataAvailable = [&](TObject*, uint16_t) {
    if (LineMode) {
      if (receiver->Receive(buf.data(), static_cast<int>(buf.size())) > 0) ++lines;
      return;
    }
    int n = receiver->Receive(buf.data(), static_cast<int>(buf.size()));
    for (const char* p = buf.data(); n > 0;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(n)));
      if (!nl) break;
      ++lines;
      n -= static_cast<int>(nl + 1 - p);
      p = nl + 1;
    }
  };
  sender->OnDataSent = [&](TObject*, uint16_t) {
    if (sentChunks < chunks) {
      ++sentChunks;
      sender->SendText(chunk);
    }
  };
  for (auto _ : State) {
    sentChunks = 1;
    lines = 0;
    sender->SendText(chunk);
    while (lines < chunks * linesPerChunk) TMessageLoop::Current().WaitAndDispatch(10);
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * chunks * linesPerChunk));
}

void BM_RawMode(benchmark::State& S) { Lines(S, false); }
void BM_LineMode(benchmark::State& S) { Lines(S, true); }

BENCHMARK(BM_RawMode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LineMode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();

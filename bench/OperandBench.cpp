// The operand parser on long texts: the cost must grow with the length of the
// text and no faster, whatever mix of zeros and digits a script writes.
#include <benchmark/benchmark.h>

#include <string>

#include "link/Operand.h"

namespace {

using namespace qz;

// A point, a run of zeros, digits and an exponent that brings them back.
std::string LongOperand(std::size_t length) {
  std::string text = "." + std::string(length / 2, '0');
  for (std::size_t k = text.size(); k < length; ++k) text += static_cast<char>('1' + k % 9);
  return text + "E" + std::to_string(length / 2 + 1);
}

void BM_ParseLongDecimal(benchmark::State& state) {
  const std::string text = LongOperand(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    benchmark::DoNotOptimize(devbas::ParseDecimalOperand(text));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseLongDecimal)->RangeMultiplier(8)->Range(64, 1 << 18)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();

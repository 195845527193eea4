// Public header. A depth that holds exactly while a scope runs: entered by the constructor,
// left by the destructor, so that a handler that throws cannot leave it raised.
#pragma once

namespace qv {

class TScopedDepth {
 public:
  explicit TScopedDepth(int& Depth) : FDepth(Depth) { ++FDepth; }
  ~TScopedDepth() { --FDepth; }
  TScopedDepth(const TScopedDepth&) = delete;
  TScopedDepth& operator=(const TScopedDepth&) = delete;

 private:
  int& FDepth;
};

}  // namespace qv

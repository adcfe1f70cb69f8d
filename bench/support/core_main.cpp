// The entry point of the benchmarks that drive the static core directly: the
// core has no loader notifications, so the module is attached here.
#include <benchmark/benchmark.h>

#include "framework/module_heap.h"

int main(int argc, char** argv) {
    if (!qx::ModuleHeap::Attach()) return 3;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qx::ModuleHeap::Detach();
    return 0;
}

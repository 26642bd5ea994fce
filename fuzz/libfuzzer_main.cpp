// The entry libFuzzer calls; LW_FUZZ_TARGET names the target function.
#include "fuzzsupport.h"
#include "targets.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void Fail(const char* file, int line, const char* what)
{
    std::fprintf(stderr, "==lw-fuzz== broken promise at %s:%d: %s\n", file, line, what);
    std::abort();
}

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return LW_FUZZ_TARGET(data, size);
}

/*
 * Keeps the library-wide state: the flag VQ_DLLInit sets, which other entry points check before
 * working, and the clock behind vqapi::Now. VQ_SetClockForTesting pins that clock to whole seconds
 * since the epoch, and a null pointer returns it to the system clock.
 */
#include "vqapi/vqapi.h"

#include "library.h"

#include <optional>

namespace {

bool g_initialised = false;
std::optional<std::chrono::system_clock::time_point> g_fixedNow;

} // namespace

namespace vqapi {

bool Initialised()
{
    return g_initialised;
}

std::chrono::system_clock::time_point Now()
{
    return g_fixedNow ? *g_fixedNow : std::chrono::system_clock::now();
}

} // namespace vqapi

extern "C" VQAPI_EXPORT int VQ_DLLInit(void)
{
    g_initialised = true;
    return VQ_RESULT_OK;
}

extern "C" VQAPI_EXPORT void VQ_SetClockForTesting(const int64_t* secondsSinceEpoch)
{
    if (secondsSinceEpoch == nullptr)
        g_fixedNow.reset();
    else
        g_fixedNow = std::chrono::system_clock::time_point(std::chrono::seconds(*secondsSinceEpoch));
}

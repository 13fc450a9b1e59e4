#pragma once

#include "zentra/types.h"

namespace zentra::internal {

// CPU and memory of this process and of the machine, from /proc. Each
// sample covers the time since the previous one.
class SysStatsSampler
{
public:
    SysStatsSampler();
    SysStats sample();

private:
    unsigned long long m_lastProcessTicks = 0;
    unsigned long long m_lastTotalTicks = 0;
    unsigned long long m_lastIdleTicks = 0;
};

} // namespace zentra::internal

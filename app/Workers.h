#pragma once
// The worker pool lives with the proxy service; the window's name for it.
#include "proxy/service/WorkerPool.h"

namespace app {
using proxy::ProcessorCount;
using proxy::TWorkerPool;
}  // namespace app

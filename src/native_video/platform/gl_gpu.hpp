#pragma once
// The real EGL and GL entry points behind the dma-buf path's function table, for the GL area
// whose context GTK made current.

#include <memory>

#include "native_video/gpu_api.hpp"

namespace mirrowdale::native_video::platform {

std::unique_ptr<GpuApi> make_gl_gpu();

}  // namespace mirrowdale::native_video::platform

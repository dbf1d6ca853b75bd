// TEMPORARY private frame codec until the IPC stream codec lands.
#pragma once
#include <cstdint>
#include <span>
#include <vector>
#include "engine/base/result.h"
#include "engine/frame/vastablock.h"
namespace sorvan {
Result<std::vector<uint8_t>> frame_to_ipc_bytes(const Frame& frame);
Result<Frame> ipc_bytes_to_frame(std::span<const uint8_t> bytes, std::size_t max_bytes = 0);
}

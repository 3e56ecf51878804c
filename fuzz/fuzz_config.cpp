// libFuzzer target: any bytes as config.json must end in a config or a reported failure, and a
// config that loads must come back unchanged from its own JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"
#include "core/failure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qu4rn::MainConfig config;
  try {
    qu4rn::check_utf8(bytes);
    config = qu4rn::parse_main_config(bytes);
  } catch (const qu4rn::Failure&) {
    return 0;
  }
  if (qu4rn::parse_main_config(qu4rn::to_json(config)) != config) std::abort();
  return 0;
}

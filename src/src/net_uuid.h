// Time-based (version 1) identifiers, written in the 36-character text form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telora {

// 100-nanosecond intervals since 1582-10-15 00:00:00 UTC.
using uuid_time_t = std::uint64_t;

struct uuid_node_t {
  unsigned char nodeID[6];
};

struct uuid_t {
  std::uint32_t time_low;
  std::uint16_t time_mid;
  std::uint16_t time_hi_and_version;
  std::uint8_t clock_seq_hi_and_reserved;
  std::uint8_t clock_seq_low;
  unsigned char node[6];
};

// Further identifiers one clock reading may serve after its first.
inline constexpr int UUIDS_PER_TICK = 1024;

// Writes a new identifier's text and terminator into uuid_str; a buffer of 37 bytes or less gets
// "uuid string too small", cut to fit.
void get_uuid_string(char* uuid_str, std::size_t size);
// Fills uuid with a new identifier; always returns 1.
int uuid_create(uuid_t* uuid);

}  // namespace telora

#include "net_uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "microsecond_clock.h"

namespace telora {
namespace {

// Intervals of 100 ns from 1582-10-15 00:00:00 UTC to 1970-01-01 00:00:00 UTC.
constexpr uuid_time_t kGregorianToUnix = 0x01B21DD213814000ULL;

uuid_time_t get_system_time() {
  const auto microseconds = static_cast<std::uint64_t>(detail::nowMicroseconds());
  // Whole seconds and the remainder are scaled apart: 1500000 microseconds give 1 * 10000000 +
  // 500000 * 10 = 15000000 intervals before the offset is added.
  return (microseconds / 1000000) * 10000000 + (microseconds % 1000000) * 10 + kGregorianToUnix;
}

// Several identifiers may share one clock reading: each gets the reading plus its rank in that tick.
uuid_time_t get_current_time() {
  static bool initialized = false;
  static uuid_time_t time_last = 0;
  static std::uint16_t uuids_this_tick = 0;
  if (!initialized) {
    get_system_time();
    uuids_this_tick = UUIDS_PER_TICK;
    initialized = true;
  }
  for (;;) {
    const uuid_time_t time_now = get_system_time();
    if (time_now != time_last) {
      uuids_this_tick = 0;
      time_last = time_now;
      break;
    }
    // A new reading has rank 0 and repeats of it take ranks 1 to 1024. After that the loop polls
    // without sleeping, so it ends only when the clock gives another reading.
    if (uuids_this_tick < UUIDS_PER_TICK) {
      ++uuids_this_tick;
      break;
    }
    // The tick is used up: wait for the clock to move.
  }
  return time_last + uuids_this_tick;
}

// 16 pseudo-random bits. The generator state is the library's own, so the application's rand()
// sequence is left alone.
std::uint16_t true_random() {
  static bool seeded = false;
  static unsigned int state = 0;
  if (!seeded) {
    const uuid_time_t t = get_system_time() / 1024;
    state = static_cast<unsigned int>((t & 0xFFFFFFFFULL) ^ (t >> 32));
    seeded = true;
  }
  return static_cast<std::uint16_t>(rand_r(&state) & 0xFFFF);
}

void get_random_info(unsigned char seed[16]) {
  if (std::FILE* urandom = std::fopen("/dev/urandom", "rb")) {
    const std::size_t got = std::fread(seed, 1, 16, urandom);
    std::fclose(urandom);
    if (got == 16) {
      return;
    }
  }
  // Reached when the device cannot be opened or gives fewer than 16 bytes. Seven rounds write
  // bytes 0 to 13, and the node takes just the first six.
  for (int i = 0; i < 7; ++i) {
    const std::uint16_t value = true_random();
    seed[2 * i] = static_cast<unsigned char>(value & 0xFF);
    seed[2 * i + 1] = static_cast<unsigned char>(value >> 8);
  }
}

// Drawn once per process. The multicast bit marks it as not being a network card's address.
const uuid_node_t& get_ieee_node_identifier() {
  static const uuid_node_t node = [] {
    unsigned char seed[16] = {};
    get_random_info(seed);
    seed[0] |= 0x01;
    uuid_node_t drawn{};
    std::memcpy(drawn.nodeID, seed, sizeof drawn.nodeID);
    return drawn;
  }();
  return node;
}

void format_uuid_v1(uuid_t* uuid, std::uint16_t clock_seq, uuid_time_t timestamp, const uuid_node_t& node) {
  uuid->time_low = static_cast<std::uint32_t>(timestamp & 0xFFFFFFFFULL);
  uuid->time_mid = static_cast<std::uint16_t>((timestamp >> 32) & 0xFFFF);
  // The top four bits hold the version, so 12 bits of the timestamp remain: a high part of 0x01B2
  // becomes 0x11B2.
  uuid->time_hi_and_version = static_cast<std::uint16_t>(((timestamp >> 48) & 0x0FFF) | 0x1000);
  uuid->clock_seq_low = static_cast<std::uint8_t>(clock_seq & 0xFF);
  // Six bits of the sequence stay below the variant bits 10, so 0xFFFF is stored as 0xBF here and
  // 0xFF in the low byte.
  uuid->clock_seq_hi_and_reserved = static_cast<std::uint8_t>(((clock_seq & 0x3F00) >> 8) | 0x80);
  std::memcpy(uuid->node, node.nodeID, sizeof uuid->node);
}

void snpuid(char* text, std::size_t size, const uuid_t& uuid) {
  static const char too_small[] = "uuid string too small";
  if (size <= 37) {
    if (size > 0) {
      std::snprintf(text, size, "%s", too_small);
    }
    return;
  }
  // The text "%8.8x-%4.4x-%4.4x-%2.2x%2.2x-" and six "%2.2x" make, written digit by digit.
  static const char hex[] = "0123456789abcdef";
  char* out = text;
  const auto digits = [&out](std::uint32_t value, int count) {
    for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) {
      *out++ = hex[(value >> shift) & 0xF];
    }
  };
  digits(uuid.time_low, 8);
  *out++ = '-';
  digits(uuid.time_mid, 4);
  *out++ = '-';
  digits(uuid.time_hi_and_version, 4);
  *out++ = '-';
  digits(uuid.clock_seq_hi_and_reserved, 2);
  digits(uuid.clock_seq_low, 2);
  *out++ = '-';
  for (const std::uint8_t byte : uuid.node) {
    digits(byte, 2);
  }
  *out = '\0';
}

}  // namespace

int uuid_create(uuid_t* uuid) {
  const uuid_time_t timestamp = get_current_time();
  const uuid_node_t& node = get_ieee_node_identifier();
  const std::uint16_t clock_seq = true_random();
  format_uuid_v1(uuid, clock_seq, timestamp, node);
  return 1;
}

void get_uuid_string(char* uuid_str, std::size_t size) {
  uuid_t uuid{};
  uuid_create(&uuid);
  snpuid(uuid_str, size, uuid);
}

}  // namespace telora

#include "pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace skyrelay {
namespace {

// A slot: the header, then the readings one after the other. Numbers are little-endian, so a card moved to
// another board reads the same.
//   0  magic "SRQP"     4  format (1)       8  sequence (8 bytes)
//  16  readings         20 payload bytes   24  checksum of bytes 0-23 and the payload (8 bytes)
//  32  readings: id (8), time_ms (8), component length (2), value length (2), component, value
constexpr char MAGIC[4] = {'S', 'R', 'Q', 'P'};
constexpr std::uint32_t FORMAT = 1;
constexpr std::size_t HEADER_SIZE = 32;
constexpr std::size_t READING_HEADER_SIZE = 20;
constexpr int SLOTS = 2;

// FNV-1a, 64 bits: enough to tell a whole slot from one a power cut tore.
std::uint64_t checksum(const unsigned char* header, const unsigned char* payload, std::size_t size) {
  std::uint64_t hash = 14695981039346656037ULL;
  const auto add = [&](const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      hash = (hash ^ bytes[i]) * 1099511628211ULL;
    }
  };
  add(header, 24);
  add(payload, size);
  return hash;
}

void put(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

std::uint64_t get(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  }
  return value;
}

std::size_t sizeOf(const QueuedReading& reading) {
  return READING_HEADER_SIZE + reading.component.size() + reading.value.size();
}

// One slot's readings and sequence number; false when the slot is not whole.
bool decode(const unsigned char* slot, std::vector<QueuedReading>& readings, std::uint64_t& sequence) {
  if (std::memcmp(slot, MAGIC, sizeof MAGIC) != 0 || get(slot + 4, 4) != FORMAT) {
    return false;
  }
  const std::size_t count = get(slot + 16, 4);
  const std::size_t bytes = get(slot + 20, 4);
  if (bytes > PendingFile::SLOT_SIZE - HEADER_SIZE || get(slot + 24, 8) != checksum(slot, slot + HEADER_SIZE, bytes)) {
    return false;
  }
  const unsigned char* at = slot + HEADER_SIZE;
  const unsigned char* const end = at + bytes;
  std::vector<QueuedReading> decoded;
  for (std::size_t i = 0; i < count; ++i) {
    if (end - at < static_cast<std::ptrdiff_t>(READING_HEADER_SIZE)) {
      return false;
    }
    QueuedReading reading;
    reading.id = static_cast<std::int64_t>(get(at, 8));
    reading.time_ms = static_cast<std::int64_t>(get(at + 8, 8));
    const std::size_t componentSize = get(at + 16, 2);
    const std::size_t valueSize = get(at + 18, 2);
    at += READING_HEADER_SIZE;
    if (static_cast<std::size_t>(end - at) < componentSize + valueSize) {
      return false;
    }
    reading.component.assign(reinterpret_cast<const char*>(at), componentSize);
    reading.value.assign(reinterpret_cast<const char*>(at + componentSize), valueSize);
    at += componentSize + valueSize;
    decoded.push_back(std::move(reading));
  }
  if (at != end) {
    return false;
  }
  readings = std::move(decoded);
  sequence = get(slot + 8, 8);
  return true;
}

// Reads the newest whole slot of the file; false when neither is whole. Which slot that was goes into `slot`.
bool readNewest(int descriptor, std::vector<QueuedReading>& readings, std::uint64_t& sequence, int& slot) {
  bool any = false;
  for (int index = 0; index < SLOTS; ++index) {
    unsigned char buffer[PendingFile::SLOT_SIZE];
    const ssize_t got = ::pread(descriptor, buffer, sizeof buffer, static_cast<off_t>(index * sizeof buffer));
    std::vector<QueuedReading> candidate;
    std::uint64_t candidateSequence = 0;
    if (got == static_cast<ssize_t>(sizeof buffer) && decode(buffer, candidate, candidateSequence) &&
        (!any || candidateSequence > sequence)) {
      readings = std::move(candidate);
      sequence = candidateSequence;
      slot = index;
      any = true;
    }
  }
  return any;
}

}  // namespace

PendingFile::PendingFile(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}

PendingFile::~PendingFile() { ::close(descriptor_); }

std::unique_ptr<PendingFile> PendingFile::open(const std::string& path, std::string& problem) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    problem = std::string("cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<PendingFile> file(new PendingFile(descriptor, path));
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = "is not a regular file";
    return nullptr;
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(descriptor, 0600) != 0) {
    problem = std::string("cannot be made private: ") + std::strerror(errno);
    return nullptr;
  }
  // Both slots are allocated at once, so a write in place never needs space the disk may not have.
  const off_t size = static_cast<off_t>(SLOTS * SLOT_SIZE);
  if (info.st_size < size) {
    const int error = ::posix_fallocate(descriptor, 0, size);
    if (error != 0) {
      problem = std::string("cannot be made: ") + std::strerror(error);
      return nullptr;
    }
  }
  int newest = 0;
  if (readNewest(descriptor, file->found_, file->sequence_, newest)) {
    // The newest slot stays as it is until a synced write has replaced what it holds.
    file->slot_ = 1 - newest;
  }
  return file;
}

std::vector<QueuedReading> PendingFile::read(const std::string& path) {
  std::vector<QueuedReading> readings;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor >= 0) {
    std::uint64_t sequence = 0;
    int slot = 0;
    readNewest(descriptor, readings, sequence, slot);
    ::close(descriptor);
  }
  return readings;
}

bool PendingFile::fits(const std::deque<QueuedReading>& readings) {
  std::size_t bytes = HEADER_SIZE;
  for (const QueuedReading& reading : readings) {
    if (reading.component.size() > 0xFFFF || reading.value.size() > 0xFFFF) {
      return false;
    }
    bytes += sizeOf(reading);
    if (bytes > SLOT_SIZE) {
      return false;
    }
  }
  return true;
}

bool PendingFile::write(const std::deque<QueuedReading>& readings, bool sync) {
  unsigned char* const slot = page_.data();
  std::memcpy(slot, MAGIC, sizeof MAGIC);
  put(slot + 4, FORMAT, 4);
  put(slot + 8, sequence_ + 1, 8);
  put(slot + 16, readings.size(), 4);
  unsigned char* at = slot + HEADER_SIZE;
  for (const QueuedReading& reading : readings) {
    put(at, static_cast<std::uint64_t>(reading.id), 8);
    put(at + 8, static_cast<std::uint64_t>(reading.time_ms), 8);
    put(at + 16, reading.component.size(), 2);
    put(at + 18, reading.value.size(), 2);
    at += READING_HEADER_SIZE;
    std::memcpy(at, reading.component.data(), reading.component.size());
    std::memcpy(at + reading.component.size(), reading.value.data(), reading.value.size());
    at += reading.component.size() + reading.value.size();
  }
  const std::size_t bytes = static_cast<std::size_t>(at - slot) - HEADER_SIZE;
  put(slot + 20, bytes, 4);
  put(slot + 24, checksum(slot, slot + HEADER_SIZE, bytes), 8);
  // The whole page, so the disk is handed one page and never has to read the rest of it first.
  const off_t offset = static_cast<off_t>(slot_) * static_cast<off_t>(SLOT_SIZE);
  ssize_t written = 0;
  do {
    written = ::pwrite(descriptor_, slot, SLOT_SIZE, offset);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(SLOT_SIZE)) {
    problem_ = written < 0 ? std::strerror(errno) : "short write";
    return false;
  }
  ++sequence_;
  if (sync) {
    if (::fdatasync(descriptor_) != 0) {
      problem_ = std::strerror(errno);
      return false;
    }
    slot_ = 1 - slot_;
  }
  return true;
}

std::vector<QueuedReading> storedReadings(const std::string& directory) {
  std::vector<QueuedReading> readings;
  std::int64_t last = 0;
  if (const auto queue = ReadingQueue::open(directory + QUEUE_FILE_NAME)) {
    readings = queue->oldest(static_cast<std::size_t>(-1) >> 1);
    last = queue->lastId();
  }
  for (QueuedReading& reading : PendingFile::read(directory + PENDING_FILE_NAME)) {
    if (reading.id > last) {
      readings.push_back(std::move(reading));
    }
  }
  return readings;
}

}  // namespace skyrelay

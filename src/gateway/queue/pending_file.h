// The readings of the gateway's queue that are not in its SQLite file yet: a small file of two slots of one
// disk page each, rewritten in place. A pass's reading costs one page written here instead of the two or
// more a SQLite commit writes (its log frame straddles two pages, and the checkpoints write the table again),
// which is what wears an SD card. Each slot holds a sequence number and a checksum, so a slot torn by a power
// cut is recognised and the other, older one read instead; a synced write goes to the slot the last synced
// write did not use, so the newest synced state is never the one being overwritten.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "reading_queue.h"

namespace skyrelay {

inline constexpr char PENDING_FILE_NAME[] = "readings-queue.pending";

class PendingFile {
 public:
  // The bytes of one slot: one page of the disk.
  static constexpr std::size_t SLOT_SIZE = 4096;

  // Opens the file at path, creating it (mode 0600, both slots allocated) if needed. Null, with the reason in
  // `problem`, when it cannot be opened.
  static std::unique_ptr<PendingFile> open(const std::string& path, std::string& problem);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // What the file at path holds: the readings of its newest whole slot; empty when it has none or cannot be
  // read. For whoever looks at a queue from outside (tests, another run).
  static std::vector<QueuedReading> read(const std::string& path);

  // True when these readings fit in one slot.
  static bool fits(const std::deque<QueuedReading>& readings);

  // The readings the file held when it was opened.
  const std::vector<QueuedReading>& found() const { return found_; }

  // Replaces what the file holds with these readings (which must fit). With `sync` they are on the disk when
  // it returns and the next write goes to the other slot; without, they are with the system (a crash of the
  // program loses nothing, a power cut may lose what was written since the last synced write). False, with
  // the reason in problem(), when the write failed.
  bool write(const std::deque<QueuedReading>& readings, bool sync);
  const std::string& problem() const { return problem_; }

 private:
  PendingFile(int descriptor, std::string path);

  int descriptor_;
  std::string path_;
  std::vector<QueuedReading> found_;
  std::uint64_t sequence_ = 0;  // of the newest slot written
  int slot_ = 0;                // where the next write goes
  std::string problem_;
  // The page written, kept between writes: past what a write fills, the bytes of earlier writes stay,
  // outside the checksum, and nothing reads them.
  std::array<unsigned char, SLOT_SIZE> page_{};
};

// What a run of the gateway would find in the queue of a directory (ending in '/', or empty for the working
// directory): the SQLite file's readings, then those of the pending file that are not in it, oldest first.
std::vector<QueuedReading> storedReadings(const std::string& directory);

}  // namespace skyrelay

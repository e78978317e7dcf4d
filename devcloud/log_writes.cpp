#include "log_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace devcloud {
namespace {

// A log frame begins with a header of this size; in a commit's last frame, its second word (the size of the
// database after the commit) is not zero. The page of that frame follows it.
constexpr int kFrameHeader = 24;
// Writes beyond this many bytes go out before more are gathered (a large transaction spills pages), in
// calls of at most kWriteLimit bytes each.
constexpr std::size_t kGatherLimit = 1 << 20;
constexpr std::size_t kWriteLimit = 64 * 1024;

struct GatheringFile {
  sqlite3_file base;
  sqlite3_file* real;    // the system's file, in the same allocation, after this header
  std::string* pending;  // writes to the log not made yet, from pendingAt on; nullptr for other files
  sqlite3_int64 pendingAt;
  bool commitPageNext;  // the last write was a commit frame's header
};

// The system's file follows the header at an offset that keeps it aligned.
constexpr std::size_t kHeaderSize = (sizeof(GatheringFile) + 15) / 16 * 16;

sqlite3_vfs* systemLayer = nullptr;
sqlite3_vfs gatheringLayer;
sqlite3_io_methods gatheringMethods;

GatheringFile* gathering(sqlite3_file* file) { return reinterpret_cast<GatheringFile*>(file); }
const sqlite3_io_methods& real(GatheringFile* file) { return *file->real->pMethods; }

// Makes the gathered writes, in one write for a commit of a few pages: the system's layer reports what goes
// wrong (a full disk, say). It takes less than 128 KiB per call.
int flush(GatheringFile* file) {
  if (!file->pending || file->pending->empty()) return SQLITE_OK;
  int status = SQLITE_OK;
  for (std::size_t done = 0; done < file->pending->size() && status == SQLITE_OK; done += kWriteLimit) {
    const std::size_t size = std::min(kWriteLimit, file->pending->size() - done);
    status = real(file).xWrite(file->real, file->pending->data() + done, static_cast<int>(size),
                               file->pendingAt + static_cast<sqlite3_int64>(done));
  }
  file->pending->clear();
  file->commitPageNext = false;
  return status;
}

int gatherWrite(sqlite3_file* handle, const void* data, int amount, sqlite3_int64 offset) {
  GatheringFile* file = gathering(handle);
  if (!file->pending) return real(file).xWrite(file->real, data, amount, offset);
  std::string& pending = *file->pending;
  if (!pending.empty() && offset != file->pendingAt + static_cast<sqlite3_int64>(pending.size())) {
    const int status = flush(file);
    if (status != SQLITE_OK) return status;
  }
  if (pending.empty()) file->pendingAt = offset;
  try {
    pending.append(static_cast<const char*>(data), static_cast<std::size_t>(amount));
  } catch (const std::bad_alloc&) {
    const int status = flush(file);
    return status != SQLITE_OK ? status : real(file).xWrite(file->real, data, amount, offset);
  }
  // The page of a commit's last frame ends the commit: everything goes out before this call returns, so
  // SQLite reports a failure as the commit's and tells no other connection of frames that are not written.
  const bool commitPage = file->commitPageNext && amount != kFrameHeader;
  file->commitPageNext = false;
  if (amount == kFrameHeader) {
    const auto* header = static_cast<const unsigned char*>(data);
    file->commitPageNext = (header[4] | header[5] | header[6] | header[7]) != 0;
  }
  if (commitPage || pending.size() >= kGatherLimit) return flush(file);
  return SQLITE_OK;
}

int gatherClose(sqlite3_file* handle) {
  GatheringFile* file = gathering(handle);
  const int flushed = flush(file);
  const int closed = real(file).xClose(file->real);
  delete file->pending;
  file->pending = nullptr;
  return flushed != SQLITE_OK ? flushed : closed;
}

int gatherRead(sqlite3_file* handle, void* data, int amount, sqlite3_int64 offset) {
  GatheringFile* file = gathering(handle);
  const int status = flush(file);
  return status != SQLITE_OK ? status : real(file).xRead(file->real, data, amount, offset);
}

int gatherTruncate(sqlite3_file* handle, sqlite3_int64 size) {
  GatheringFile* file = gathering(handle);
  const int status = flush(file);
  return status != SQLITE_OK ? status : real(file).xTruncate(file->real, size);
}

int gatherSync(sqlite3_file* handle, int flags) {
  GatheringFile* file = gathering(handle);
  const int status = flush(file);
  return status != SQLITE_OK ? status : real(file).xSync(file->real, flags);
}

int gatherFileSize(sqlite3_file* handle, sqlite3_int64* size) {
  GatheringFile* file = gathering(handle);
  const int status = flush(file);
  return status != SQLITE_OK ? status : real(file).xFileSize(file->real, size);
}

int gatherLock(sqlite3_file* handle, int level) {
  return real(gathering(handle)).xLock(gathering(handle)->real, level);
}

int gatherUnlock(sqlite3_file* handle, int level) {
  return real(gathering(handle)).xUnlock(gathering(handle)->real, level);
}

int gatherCheckReservedLock(sqlite3_file* handle, int* reserved) {
  return real(gathering(handle)).xCheckReservedLock(gathering(handle)->real, reserved);
}

int gatherFileControl(sqlite3_file* handle, int operation, void* argument) {
  GatheringFile* file = gathering(handle);
  const int status = flush(file);
  return status != SQLITE_OK ? status : real(file).xFileControl(file->real, operation, argument);
}

int gatherSectorSize(sqlite3_file* handle) { return real(gathering(handle)).xSectorSize(gathering(handle)->real); }

int gatherDeviceCharacteristics(sqlite3_file* handle) {
  return real(gathering(handle)).xDeviceCharacteristics(gathering(handle)->real);
}

int gatherShmMap(sqlite3_file* handle, int region, int size, int extend, void volatile** address) {
  return real(gathering(handle)).xShmMap(gathering(handle)->real, region, size, extend, address);
}

int gatherShmLock(sqlite3_file* handle, int offset, int count, int flags) {
  return real(gathering(handle)).xShmLock(gathering(handle)->real, offset, count, flags);
}

// SQLite publishes a commit to the other connections after this barrier. A commit's writes have gone out
// with its last page already; this is only the last guard for anything still gathered.
void gatherShmBarrier(sqlite3_file* handle) {
  GatheringFile* file = gathering(handle);
  flush(file);
  real(file).xShmBarrier(file->real);
}

int gatherShmUnmap(sqlite3_file* handle, int remove) {
  return real(gathering(handle)).xShmUnmap(gathering(handle)->real, remove);
}

// Mapped pages exist only with files of the third version; without, SQLite reads instead.
int gatherFetch(sqlite3_file* handle, sqlite3_int64 offset, int amount, void** page) {
  GatheringFile* file = gathering(handle);
  *page = nullptr;
  if (real(file).iVersion < 3) return SQLITE_OK;
  const int status = flush(file);
  return status != SQLITE_OK ? status : real(file).xFetch(file->real, offset, amount, page);
}

int gatherUnfetch(sqlite3_file* handle, sqlite3_int64 offset, void* page) {
  GatheringFile* file = gathering(handle);
  return real(file).iVersion < 3 ? SQLITE_OK : real(file).xUnfetch(file->real, offset, page);
}

int gatherOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* handle, int flags, int* outFlags) {
  GatheringFile* file = gathering(handle);
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(handle) + kHeaderSize);
  file->pending = nullptr;
  file->pendingAt = 0;
  file->commitPageNext = false;
  handle->pMethods = nullptr;
  const int status = systemLayer->xOpen(systemLayer, name, file->real, flags, outFlags);
  if (status != SQLITE_OK) return status;
  // The log's shared index needs the second version of the methods, which the system's files have.
  if (file->real->pMethods->iVersion < 2) {
    file->real->pMethods->xClose(file->real);
    return SQLITE_CANTOPEN;
  }
  // Only the write-ahead log is gathered; every other file is the system's as it is.
  if (flags & SQLITE_OPEN_WAL) file->pending = new (std::nothrow) std::string();
  handle->pMethods = &gatheringMethods;
  return SQLITE_OK;
}

bool registerLayer() {
  systemLayer = sqlite3_vfs_find(nullptr);
  if (!systemLayer || systemLayer->iVersion < 1) return false;
  // The system's methods for everything but opening files, which this layer wraps.
  gatheringLayer = *systemLayer;
  gatheringLayer.zName = "devcloud-gathered-log";
  gatheringLayer.szOsFile = static_cast<int>(kHeaderSize) + systemLayer->szOsFile;
  gatheringLayer.xOpen = gatherOpen;
  gatheringLayer.pNext = nullptr;
  gatheringMethods = sqlite3_io_methods{3,
                                        gatherClose,
                                        gatherRead,
                                        gatherWrite,
                                        gatherTruncate,
                                        gatherSync,
                                        gatherFileSize,
                                        gatherLock,
                                        gatherUnlock,
                                        gatherCheckReservedLock,
                                        gatherFileControl,
                                        gatherSectorSize,
                                        gatherDeviceCharacteristics,
                                        gatherShmMap,
                                        gatherShmLock,
                                        gatherShmBarrier,
                                        gatherShmUnmap,
                                        gatherFetch,
                                        gatherUnfetch};
  return sqlite3_vfs_register(&gatheringLayer, 0) == SQLITE_OK;
}

}  // namespace

const char* gatheringLogWrites() {
  static const bool registered = registerLayer();
  return registered ? gatheringLayer.zName : nullptr;
}

}  // namespace devcloud

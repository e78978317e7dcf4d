// Whole-file reads and crash-safe writes.
#pragma once

#include <sys/types.h>

#include <exception>
#include <optional>
#include <string>

namespace devcloud {

// Whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

// True when the path names an existing file.
bool fileExists(const std::string& path);

// Writes a temporary file beside path with the given mode, syncs it, renames it over path and syncs the
// directory, so a crash leaves the old file or the new one. Throws std::system_error on failure, and leaves
// no temporary file behind.
void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode);

// Takes the rights of group and others away from an existing file (mode 0600 at most); throws when that fails.
void keepPrivate(const std::string& path);

// Creates the directory (and its parents) when missing, the last one with the given mode; throws
// std::system_error on failure.
void makeDirectory(const std::string& path, mode_t mode);

// Whether a failure of the functions above was a full disk (or a used-up quota).
bool diskFull(const std::exception& failure);

// Takes the lock file of a data directory for as long as the process lives (the descriptor is kept open and
// closed only by the end of the process, so a killed holder lets go too) and writes this process's id into
// it. Throws std::runtime_error naming the holder's process id when another process holds it.
void lockDirectory(const std::string& lockPath, const std::string& directory);

}  // namespace devcloud

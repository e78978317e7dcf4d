/*
 * Gives each message its level's prefix, escapes its control bytes and hands the line to the
 * configured writer or to standard error. A problem goes first to the innermost Gather on its
 * thread, whose owner takes the text or whose end writes it as a warning. Library messages get the
 * thread's current Step in front and follow the same path. Gather and Step objects nest by
 * remembering the one before, so they must end in reverse order on the thread that made them.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "telora.h"
#include "test_util.h"

namespace skyrelay::log {
namespace {

std::atomic<bool> toJournal{false};
std::atomic<Writer> lineWriter{nullptr};

// One write per line, so lines from different threads (or processes sharing the file) never mix.
void writeStandardError(std::string_view line) {
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  std::string text(line);
  text += '\n';
  // A write may take part of the text: after 20 of 50 bytes the next starts at byte 20. An
  // interrupted call is repeated; any other failure gives up the rest of the line.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t count = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;
    }
    done += static_cast<std::size_t>(count);
  }
}

thread_local Gather* gathering = nullptr;

bool wholeNumber(const char* begin, const char* end, unsigned long long& value) {
  if (begin == end) {
    return false;
  }
  value = 0;
  for (const char* at = begin; at != end; ++at) {
    // The bound is the largest value for which value * 10 + 9 still fits, so the next step cannot
    // wrap around.
    if (*at < '0' || *at > '9' || value > (~0ULL - 9) / 10) {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(*at - '0');
  }
  return true;
}

}  // namespace

bool namesDescriptor(const char* journalStream, int descriptor) {
  if (journalStream == nullptr) {
    return false;
  }
  const char* colon = std::strchr(journalStream, ':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  struct stat info {};
  // The colon is checked before it is used, and each number must fill its side: "8:12" can match,
  // "8:12x" cannot. Inodes are unique only within a device, so both must agree.
  return colon != nullptr && wholeNumber(journalStream, colon, device) &&
         wholeNumber(colon + 1, colon + std::strlen(colon), inode) && ::fstat(descriptor, &info) == 0 &&
         static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

void configure(Writer writer) {
  // The variable is inherited even when standard error is redirected to a file, so its presence
  // alone does not prove that the lines reach the journal.
  toJournal = namesDescriptor(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  lineWriter = writer;
}

std::string_view prefix(Level level, bool journal) {
  if (!journal) {
    return "skyrelay: ";
  }
  switch (level) {
    case Level::Error:
      return "<3>";
    case Level::Warning:
      return "<4>";
    case Level::Info:
      return "<6>";
    case Level::Debug:
      break;
  }
  return "<7>";
}

void write(Level level, std::string_view message) {
  const std::string line = std::string(prefix(level, toJournal)) + escapeControlBytes(message);
  const Writer writer = lineWriter;
  (writer != nullptr ? writer : writeStandardError)(line);
}

Gather::Gather() : outer_(gathering) { gathering = this; }

Gather::~Gather() {
  // What is left goes to warning(), not problem(), so an inner Gather's text is written and not
  // added to the outer one.
  gathering = outer_;
  if (!gathered_.empty()) {
    warning(gathered_);
  }
}

std::string Gather::take() {
  std::string taken;
  // The swap leaves gathered_ empty, so the destructor does not write the taken text again.
  taken.swap(gathered_);
  return taken;
}

void problem(std::string_view message) {
  if (Gather* gather = gathering) {
    gather->gathered_ += gather->gathered_.empty() ? "" : "; ";
    gather->gathered_ += message;
  } else {
    warning(message);
  }
}

namespace {

thread_local const char* currentStep = nullptr;

}  // namespace

// The pointer is kept, not the text, so `name` must outlive the Step.
Step::Step(const char* name) : outer_(currentStep) { currentStep = name; }

Step::~Step() { currentStep = outer_; }

std::string libraryMessage(std::string_view message) {
  std::string said = currentStep != nullptr ? std::string(currentStep) + ": " : std::string();
  said += message;
  if (message.find("Device Authorization Token not available") != std::string_view::npos) {
    said += " (the device is not activated: skyrelay activates it again before it sends)";
  }
  return said;
}

void takeLibraryMessages() {
  telora::telora_set_message_handler([](std::string_view message) { problem(libraryMessage(message)); });
}

namespace {

// A line of the reading queue without the program's name it begins with, which the log writes itself.
std::string_view unnamed(std::string_view line) {
  constexpr std::string_view name = "skyrelay: ";
  if (line.substr(0, name.size()) == name) {
    line.remove_prefix(name.size());
  }
  return line;
}

}  // namespace

void queueNews(std::string_view line) {
  // The level hangs on the queue's wording: a line about dropped readings without these words
  // would be logged as information.
  if (line.find("dropped the") != std::string_view::npos) {
    warning(unnamed(line));
  } else {
    info(unnamed(line));
  }
}

void queueTrouble(std::string_view line) { warning(unnamed(line)); }

}  // namespace skyrelay::log

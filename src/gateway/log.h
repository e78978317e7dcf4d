// The gateway's log: one line per event on standard error, each with its level. When standard error is the
// journal ($JOURNAL_STREAM names its device and inode, as the service manager sets it) a line begins with the
// journal's priority prefix ("<3>" error, "<4>" warning, "<6>" info, "<7>" debug), otherwise with "skyrelay: ".
// Lines may come from any thread; each is written whole. Control bytes in a message are written out ("\n",
// "\xHH"), so a text from outside stays on its line.
#pragma once

#include <string>
#include <string_view>

namespace skyrelay::log {

enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Writes one line (without its line break) where the log goes; any thread may call it.
using Writer = void (*)(std::string_view line);

// Reads $JOURNAL_STREAM and sets where the lines go: `writer`, or standard error itself when null.
void configure(Writer writer = nullptr);

// True when `journalStream` ("DEVICE:INODE", in decimal) names the file open on `descriptor`.
bool namesDescriptor(const char* journalStream, int descriptor);

// The text a line of this level begins with.
std::string_view prefix(Level level, bool journal);

void write(Level level, std::string_view message);
inline void error(std::string_view message) { write(Level::Error, message); }
inline void warning(std::string_view message) { write(Level::Warning, message); }
inline void info(std::string_view message) { write(Level::Info, message); }
inline void debug(std::string_view message) { write(Level::Debug, message); }

// While one lives, the messages the library writes on this thread, and the problems the gateway notes on it,
// are gathered instead of written: a step that fails says them once, in its own line, with what it tried.
// When it ends, what was gathered and not taken is written as warnings.
class Gather {
 public:
  Gather();
  ~Gather();
  Gather(const Gather&) = delete;
  Gather& operator=(const Gather&) = delete;
  // What was gathered, joined by "; ", and forgets it.
  std::string take();

 private:
  Gather* outer_;
  std::string gathered_;
  friend void problem(std::string_view message);
};

// A problem: gathered where a Gather lives on this thread, else written as a warning.
void problem(std::string_view message);

// While one lives, the library's messages on this thread begin with the step they belong to ("log-in: ...").
class Step {
 public:
  explicit Step(const char* name);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  const char* outer_;
};

// The library's message as the log gives it: with the step it came in, when there is one, and a hint where
// it says the device holds no token.
std::string libraryMessage(std::string_view message);

// Sends the library's messages through problem(), so they carry the log's prefix and their step.
void takeLibraryMessages();

// The reading queue's lines, without the program's name they begin with: its news (a warning when it
// dropped readings, otherwise information), and the disk refusing the queue and taking it again (warnings).
void queueNews(std::string_view line);
void queueTrouble(std::string_view line);

}  // namespace skyrelay::log

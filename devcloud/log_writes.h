// A SQLite file layer over the system's own that gathers a transaction's writes to the write-ahead log and
// makes them in one system call: a commit of four pages is eight writes of the log otherwise (each page
// after a header of its own), and on a busy store those calls cost more than the rest of the commit.
#pragma once

namespace devcloud {

// The name of the layer, registered on the first call, to open a database with (sqlite3_open_v2's last
// argument); nullptr when it cannot be registered, and the system's own serves.
const char* gatheringLogWrites();

}  // namespace devcloud

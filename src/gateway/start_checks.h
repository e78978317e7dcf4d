// What the gateway checks before it opens a device or lets the library create a file: its command line
// (--help and --version answered, nothing else taken), that the library has a
// configuration naming a cloud host (without one it would try a cloud at "http://" and leave its stores in
// the working directory), and that this user may read and write the library's stores and the reading queue
// (a run by hand as root leaves files the service's user cannot read).
#pragma once

#include <optional>
#include <string>

namespace skyrelay {

// The library's configuration file, as telora_init finds it: ./config.json, else /etc/telora-lib/config.json.
std::string libraryConfigurationPath();

// What is wrong with the library's configuration, in words that name the file; nothing when it names a cloud
// host. `storeDirectory` is set to its "store_path" ("./" without one).
std::optional<std::string> libraryConfigurationProblem(std::string& storeDirectory);

// What keeps this user from the store files in the directory (each of the library's stores and the reading
// queue's files that is there must be readable and writable, the directory writable); nothing when all is
// well.
std::optional<std::string> storeAccessProblem(const std::string& storeDirectory);

// The library's configuration and stores, checked before any device is opened and before the library can
// create a file: the exit status after one line in the log, nothing when all is well.
std::optional<int> startProblemStatus();

// --help and --version, answered before anything is read or opened (status 0), any other argument refused
// with the usage (status 1); nothing when the program is to run.
std::optional<int> answerArguments(int argc, char** argv);

}  // namespace skyrelay

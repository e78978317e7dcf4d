// The client configuration that devcloud writes for the library.
#pragma once

#include <string>

namespace devcloud {

// Text of config.json: the host, the store path, the CA file and every URL template of the route table.
std::string clientConfiguration(int port, const std::string& storePath, const std::string& caFile);

}  // namespace devcloud

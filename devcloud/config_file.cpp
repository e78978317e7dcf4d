/*
 * Builds the client's JSON settings by walking the route table and sorting each URL template under
 * its group, or at the top of "apipath" when it has none.
 */
#include "config_file.h"

#include <set>

#include "api.h"

namespace devcloud {

std::string clientConfiguration(int port, const std::string& storePath, const std::string& caFile) {
  Json root = newObject();
  putBool(root.get(), "isSecure", true);
  putString(root.get(), "host", "127.0.0.1:" + std::to_string(port));
  putString(root.get(), "store_path", storePath);
  putString(root.get(), "ca_file", caFile);
  Json apipath = newObject();
  // Keys are tracked across all groups, so the first route with a key wins.
  std::set<std::string> written;
  for (const Route& route : routes()) {
    // Two methods may share one template (the password reset); it is written once.
    if (!written.insert(route.key).second) continue;
    cJSON* target = apipath.get();
    if (route.group) {
      target = cJSON_GetObjectItemCaseSensitive(apipath.get(), route.group);
      if (!target) {
        // The first route of a group creates its object; the second lookup fetches a pointer that
        // apipath still owns.
        put(apipath.get(), route.group, newObject());
        target = cJSON_GetObjectItemCaseSensitive(apipath.get(), route.group);
      }
    }
    putString(target, route.key, route.path);
  }
  // Ownership moves to root, so apipath must be complete by now.
  put(root.get(), "apipath", std::move(apipath));
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(root.get()), &cJSON_free);
  if (!text) throw std::bad_alloc();
  return std::string(text.get()) + "\n";
}

}  // namespace devcloud

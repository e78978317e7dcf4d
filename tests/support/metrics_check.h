// Checks a text in Prometheus' text format with Debian's own tools: `promtool check metrics` (its parser and
// its linter of names, types and help) and the parser of python3-prometheus-client.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace metrics_check {

// What the tools said about the text, empty when both accept it. `scratch` is a directory to work in.
inline std::string problems(const std::string& text, const std::string& scratch) {
  const std::string input = scratch + "/metrics-under-check.prom";
  const std::string report = scratch + "/metrics-check.out";
  std::ofstream(input, std::ios::binary) << text;
  const auto run = [&](const std::string& command) {
    const int status = std::system((command + " > '" + report + "' 2>&1").c_str());
    std::ifstream said(report);
    const std::string out((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string() : command + ": " + out;
  };
  std::string found = run("promtool check metrics < '" + input + "'");
  found +=
      run("/usr/bin/python3 -c 'import sys; from prometheus_client.parser import text_string_to_metric_families as "
          "parse; families = list(parse(open(sys.argv[1]).read())); assert families, \"no families\"' '" +
          input + "'");
  return found;
}

}  // namespace metrics_check

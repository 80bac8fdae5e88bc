// What the POSIX and the Windows child processes share.
#include "tests/support/child_process.h"

namespace test_support {

using Clock = std::chrono::steady_clock;

RunResult RunProgram(const std::vector<std::string>& args, std::chrono::milliseconds timeout, ChildOptions options) {
  RunResult result;
  // Output is always captured here, whatever the caller set, because the result carries it.
  options.captureOutput = true;
  ChildProcess child;
  if (!child.Start(args, options)) return result;
  const Clock::time_point deadline = Clock::now() + timeout;
  result.output = child.ReadAll(timeout);
  // ReadAll and Wait share a single deadline, so Wait gets only the time that the read left over.
  result.status = child.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  // A child still running at the deadline is killed. status stays empty, so the result reports no
  // exit.
  if (!result.status) child.Kill();
  return result;
}

std::vector<std::string> SplitLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A trailing newline adds no empty last line: "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps
  // its empty middle line.
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace test_support

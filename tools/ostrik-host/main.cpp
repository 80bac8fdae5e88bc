// ostrik-host: a stand-in host for trying out and testing the worker from a shell.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "bus/owner.h"
#include "platform/text.h"
#include "tools/ostrik-host/host_client.h"
#include "tools/utf8_main.h"

using namespace ostrik_host;

namespace {

// Printed to stdout for --help, and appended to stderr, followed by exit status 2, after a usage
// error.
const char kUsage[] =
    "usage: ostrik-host --name NAME [options] [actions]\n"
    "\n"
    "Plays the host of an Ostrik worker: owns the host endpoint NAME, starts the worker (or\n"
    "attaches to the one serving NAME), sends JSON commands to \"OstrikServer_NAME\" and prints\n"
    "every message that comes back as one JSON line on stdout:\n"
    "  {\"bus\":\"notification\"|\"reply\",\"encrypted\":B,\"messageId\":N,\"payload\":{...}}\n"
    "(\"text\" in place of \"payload\" when the text is not JSON).\n"
    "\n"
    "options:\n"
    "  --name NAME          host endpoint name (required)\n"
    "  --to NAME            send to the worker of host endpoint NAME (default: --name); bus\n"
    "                       replies still come to --name, but the worker sends its notifications\n"
    "                       to NAME itself, so --evaluate..., --load... and their interactive\n"
    "                       forms are refused with --to (send with --send-noreply and read them\n"
    "                       where NAME's host reads them)\n"
    "  --worker PATH        start PATH as the worker; without it, attach to a running worker\n"
    "  --log FILE           worker log file\n"
    "  --verbosity N        worker verbosity (needs --log)\n"
    "  --parent-pid N       parent id given to the worker (default: this process; 0 = no watch)\n"
    "  --init-timeout MS    wait for \"InitializationComplete\" (default 15000)\n"
    "  --reply-timeout MS   wait for each bus reply (default 2000)\n"
    "  --notify-timeout MS  wait for the notification of each --evaluate... and --load...\n"
    "                       action (default 30000)\n"
    "  --pid-unique N       send \"PidUnique\":N with every evaluation (default: none)\n"
    "  --pace US            pause US microseconds after each line of --send-lines (default 0)\n"
    "  --quiet              print nothing of what arrives\n"
    "\n"
    "actions, run in order:\n"
    "  --send JSON          send encrypted, asking for a bus reply, and wait for it\n"
    "  --send-plain JSON    send without encryption, asking for a reply\n"
    "  --send-noreply JSON  send encrypted without a reply-to name\n"
    "  --wait MS            keep printing what arrives for MS milliseconds\n"
    "  --flood N            send N mixed requests (well-formed and malformed) as fast as possible\n"
    "  --evaluate FILE      score the PE file FILE (class \"ML\"): send \"Evaluate\" with a fresh\n"
    "                       \"CommandGUID\" and wait for the notification that carries it;\n"
    "                       relative paths here and in --load... are made absolute\n"
    "  --evaluate-script FILE  the same for a script (class \"MLSCRIPTOBFUSCATION\")\n"
    "  --load-definitions PATH  load the PE model PATH.onnx with its scaler PATH.cfg\n"
    "                       (\"DefinitionLoad\" of class \"ML\") and wait for its notification\n"
    "  --load-script-definitions PATH  the same for the script model and its alphabet\n"
    "  --plain              the next --load... action loads unencrypted definition files\n"
    "                       (\"LoadEncrypted\":false); without it they must be encrypted\n"
    "  --send-lines FILE    send every non-empty line of FILE (\"-\": stdin) as an encrypted\n"
    "                       command without reply-to, as fast as the worker takes them\n"
    "  --interactive        read commands from stdin, one per line (see below)\n"
    "  --close              send the encrypted \"Close\" command; with --worker, wait for the\n"
    "                       worker to end and print {\"exit\":CODE}\n"
    "\n"
    "interactive lines: a JSON text is sent like --send; \":plain JSON\", \":noreply JSON\",\n"
    "\":wait MS\", \":close\" and \":quit\" do what their names say; \":evaluate FILE\",\n"
    "\":evaluate-script FILE\", \":load PATH\", \":load-script PATH\", \":load-plain PATH\" and\n"
    "\":load-script-plain PATH\" do what the actions of the same names do.\n"
    "\n"
    "example (a name and a log of this shell's own: names are machine-wide):\n"
    "  log=$(mktemp -d)/worker.log\n"
    "  ostrik-host --worker build/bin/ostrik --name demo$$ --log $log \\\n"
    "    --send '{\"request\":\"Command\",\"class\":\"MLD\",\"id\":\"x\"}' --close\n"
    "  ostrik-host --worker build/bin/ostrik --name demo$$ --plain --load-definitions models/static \\\n"
    "    --evaluate /path/to/program.exe --close\n"
    "exit status: 0 on success; 1 on a failure, reported on stderr with the error's number and\n"
    "meaning: a send that failed, a bus reply or notification that did not come in time, a worker\n"
    "that ended before \"InitializationComplete\" (with its exit code) or before it answered (a\n"
    "notification with \"Success\":false is an answer, not a failure); 2 on bad usage.\n";

// A UTF-8 path as the file system takes it (Windows' narrow paths are in the ANSI code page).
std::filesystem::path NativePath(const std::string& utf8) {
#ifdef _WIN32
  // Converts through wide characters on Windows, so UTF-8 arguments are not reinterpreted in the
  // ANSI code page.
  return std::filesystem::path(platform::ToWide(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

// The encrypted command that --close and :close send, with a bus reply requested.
const char kClose[] = "{\"request\":\"Command\",\"class\":\"PELLAM\",\"id\":\"Close\"}";

// Serializes output from the observer's pool threads with lines printed by the main thread, so
// JSON lines never interleave.
std::mutex printLock;

// Flushed after each line, so a script reading the pipe sees every message as it arrives.
void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(printLock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What the worker sent before it ended may still be on its way to the waiter: in the endpoint's
// queue, or with the observer that prints it. It gets this long to arrive before the end is
// reported (a host that was stopped meanwhile wakes with its wait already over).
constexpr DWORD kArrivalGraceMs = 1000;

// Runs the actions against one opened client. failed gathers every failure so that Main can turn
// it into exit status 1 after all the actions have run.
struct Tool {
  HostClient* client = nullptr;
  DWORD replyTimeout = 2000;
  DWORD notifyTimeout = 30000;
  uint64_t pidUnique = 0;
  DWORD paceUs = 0;
  bool elsewhere = false;  // --to: the worker's notifications go to another host
  bool failed = false;

  // Sends a request that carries guid and waits for the notification with the same GUID (the
  // observer prints it as it arrives).
  void SendAndAwait(const std::string& json, const std::string& guid) {
    // A missing bus reply is reported by Send but does not stop the wait for the notification;
    // only a failed send does.
    if (!Send(json, true, true)) return;
    // In slices, so that a worker that dies meanwhile is reported at once, not after the time-out.
    ULONGLONG start = GetTickCount64();
    for (;;) {
      ULONGLONG waited = GetTickCount64() - start;
      // Each slice is at most 200 ms and never longer than what is left. With notifyTimeout 30000
      // and 29950 ms gone, the slice is 50; once time is up it is 0, which only polls.
      DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(200, notifyTimeout > waited ? notifyTimeout - waited : 0));
      if (client->WaitForNotification(guid, slice)) return;
      DWORD code = 0;
      // Only a worker this process started can be polled; with an attached worker, just the
      // time-out applies.
      if (client->HasWorker() && client->WaitForWorkerExit(0, &code)) {
        // A worker that ended may already have sent the answer; it gets kArrivalGraceMs to arrive
        // before the end is reported.
        if (client->WaitForNotification(guid, kArrivalGraceMs)) return;
        std::fprintf(stderr, "ostrik-host: the worker ended (exit code %u) before it answered %s\n",
                     static_cast<unsigned>(code), guid.c_str());
        failed = true;
        return;
      }
      if (GetTickCount64() - start >= notifyTimeout) break;
    }
    std::fprintf(stderr, "ostrik-host: no notification for %s within %u ms\n", guid.c_str(),
                 static_cast<unsigned>(notifyTimeout));
    failed = true;
  }

  // The worker may run in another folder (attached to with --to): paths go out absolute.
  static std::string Absolute(const std::string& path) {
    // Returns the path unchanged when it is empty or cannot be made absolute.
    if (path.empty()) return path;
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(NativePath(path), error);
#ifdef _WIN32
    return error ? path : platform::ToUtf8(full.wstring());
#else
    return error ? path : full.string();
#endif
  }

  // Each evaluation gets its own GUID, so its notification cannot be mistaken for an earlier
  // one's.
  void Evaluate(const char* cls, const std::string& path) {
    std::string guid = NewCommandGuid();
    SendAndAwait(EvaluateRequest(cls, guid, Absolute(path), pidUnique), guid);
  }

  void Load(const char* cls, const std::string& path, bool encrypted) {
    std::string guid = NewCommandGuid();
    SendAndAwait(DefinitionLoadRequest(cls, guid, Absolute(path), encrypted), guid);
  }

  // "-" reads stdin. Binary mode keeps CR characters, which the loop then strips, so files with
  // either line ending send the same text.
  void SendLines(const std::string& source) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (source != "-") {
      file.open(NativePath(source), std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "ostrik-host: cannot read %s\n", source.c_str());
        failed = true;
        return;
      }
      in = &file;
    }
    // A worker that falls behind makes senders wait for room; give it time to catch up.
    client->SetOpenTimeout(10000);
    std::string line;
    size_t number = 0;
    while (std::getline(*in, line)) {
      ++number;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty()) continue;
      // Sent encrypted without reply-to, so nothing is waited for and lines go out as fast as the
      // worker accepts them.
      DWORD rc = client->SendCommand(line, true, false);
      if (rc != 0) {
        std::fprintf(stderr, "ostrik-host: line %zu: send failed with %s\n", number, DescribeError(rc).c_str());
        failed = true;
        return;
      }
      if (paceUs != 0) PauseMicroseconds(paceUs);
    }
  }

  // Busy-waits on the performance counter for microsecond accuracy. For 2000 µs or more it first
  // sleeps for all but about a millisecond of the pause. For 5500 µs it sleeps 4 ms and then spins
  // until 5.5 ms after the start.
  static void PauseMicroseconds(DWORD us) {
    LARGE_INTEGER frequency, now, until;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    // The end time is fixed before sleeping, so the sleep counts toward the pause.
    until.QuadPart = now.QuadPart + static_cast<LONGLONG>(frequency.QuadPart * static_cast<double>(us) / 1e6);
    if (us >= 2000) Sleep(us / 1000 - 1);
    do {
      QueryPerformanceCounter(&now);
    } while (now.QuadPart < until.QuadPart);
  }

  // Returns false only when the send itself fails. A missing bus reply sets failed but still
  // returns true, so callers go on to their own waits.
  bool Send(const std::string& json, bool encrypted, bool wantReply) {
    uint64_t id = 0;
    DWORD rc = client->SendCommand(json, encrypted, wantReply, &id);
    if (rc != 0) {
      std::fprintf(stderr, "ostrik-host: send to %s failed with %s\n",
                   platform::ToUtf8(client->WorkerEndpoint()).c_str(), DescribeError(rc).c_str());
      failed = true;
      return false;
    }
    if (wantReply && !client->WaitForReply(id, replyTimeout)) {
      std::fprintf(stderr, "ostrik-host: no bus reply within %u ms\n", static_cast<unsigned>(replyTimeout));
      failed = true;
    }
    return true;
  }

  // Only sleeps; what arrives meanwhile is printed by the observer on pool threads.
  void Wait(DWORD ms) { Sleep(ms); }

  // The exit code is printed only for a worker this process started; an attached worker's end
  // cannot be observed. It waits up to 30 s.
  bool CloseWorker() {
    if (!Send(kClose, true, true)) return false;
    if (client->HasWorker()) {
      DWORD code = 0;
      if (!client->WaitForWorkerExit(30000, &code)) {
        std::fprintf(stderr, "ostrik-host: the worker did not end\n");
        failed = true;
        return false;
      }
      PrintLine("{\"exit\":" + std::to_string(code) + "}");
    }
    return true;
  }

  // Alternates well-formed requests and the kinds of damage the worker must shrug off.
  void Flood(int count) {
    const std::string host = client->ReplyToName();
    // A worker that falls behind makes senders wait for room; give it time to catch up.
    client->SetOpenTimeout(10000);
    for (int i = 0; i < count; ++i) {
      RawMessage m;
      m.payload = TextPayload("{\"request\":\"Command\",\"class\":\"MLD\",\"id\":\"flood\"}");
      switch (i % 8) {
        case 0: break;
        case 1: m.payload = TextPayload("{\"request\":\"Command\",\"class\":\"MLD\"} tail"); break;
        // Has no terminating NUL, so the text runs to the end of the message.
        case 2: m.payload = "{\"request\":"; break;  // no terminator
        case 3: m.payload = TextPayload("[1,2,3]"); break;
        // Claims a payload size far larger than the bytes that follow.
        case 4: m.payloadSize = 60000; break;  // runs past the message
        case 5:  // nothing but the header
          // Cuts the plain message to 64 bytes and claims no payload, with offset 0 and size 0.
          m.plainSize = 64;
          m.payloadOffset = 0;
          m.payloadSize = 0;
          break;
        case 6: m.encrypted = false; break;
        // An unknown class, plus an id with an escaped line break and fake log-style text.
        case 7: m.payload = TextPayload("{\"request\":\"Command\",\"class\":\"Nope\",\"id\":\"x\\n[i] forged\"}"); break;
      }
      // plainSize cuts the message, so a name added here would fall outside it.
      if (i % 3 == 0 && !m.plainSize) {  // a cut message has no room for the name
        m.replyTo = host;
        m.messageId = client->NextMessageId();
      }
      DWORD rc = client->SendRaw(m);
      if (rc != 0) {
        std::fprintf(stderr, "ostrik-host: flood send %d failed with %s\n", i, DescribeError(rc).c_str());
        failed = true;
        return;
      }
    }
  }

  // Reads until EOF, ":quit" or ":close". The prefixes are tested in this order, and the --to
  // refusal comes before the evaluate and load forms so they are never sent. An unknown directive
  // is reported but does not make the run fail.
  void Interactive() {
    std::string line;
    while (std::getline(std::cin, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty()) continue;
      if (line == ":quit") return;
      if (line == ":close") {
        CloseWorker();
        return;
      }
      if (line.rfind(":plain ", 0) == 0) {
        // Each substr length is the length of the matched prefix including its space; for ":plain
        // " that is 7.
        Send(line.substr(7), false, true);
      } else if (line.rfind(":noreply ", 0) == 0) {
        Send(line.substr(9), true, false);
      } else if (elsewhere && (line.rfind(":evaluate", 0) == 0 || line.rfind(":load", 0) == 0)) {
        std::fprintf(stderr, "ostrik-host: %s waits for a notification, which goes to the host of --to, not here\n",
                     line.c_str());
        failed = true;
      } else if (line.rfind(":evaluate ", 0) == 0) {
        Evaluate(kPeClass, line.substr(10));
      } else if (line.rfind(":evaluate-script ", 0) == 0) {
        Evaluate(kScriptClass, line.substr(17));
      } else if (line.rfind(":load ", 0) == 0) {
        Load(kPeClass, line.substr(6), true);
      } else if (line.rfind(":load-plain ", 0) == 0) {
        Load(kPeClass, line.substr(12), false);
      } else if (line.rfind(":load-script ", 0) == 0) {
        Load(kScriptClass, line.substr(13), true);
      } else if (line.rfind(":load-script-plain ", 0) == 0) {
        Load(kScriptClass, line.substr(19), false);
      } else if (line.rfind(":wait ", 0) == 0) {
        Wait(static_cast<DWORD>(std::strtoul(line.c_str() + 6, nullptr, 10)));
      } else if (line[0] == ':') {
        std::fprintf(stderr, "ostrik-host: unknown directive %s\n", line.c_str());
      } else {
        Send(line, true, true);
      }
    }
  }
};

}  // namespace

// Collects the options and the ordered actions first. It then refuses notification waits that
// cannot work with --to, opens the host endpoint, optionally starts the worker and waits for its
// initialization, and finally runs the actions in order.
int Main(int argc, char** argv) {
  std::string name;
  std::string to;
  WorkerOptions worker;
  DWORD initTimeout = 15000;
  DWORD replyTimeout = 2000;
  DWORD notifyTimeout = 30000;
  uint64_t pidUnique = 0;
  DWORD paceUs = 0;
  bool quiet = false;
  std::vector<std::pair<std::string, std::string>> actions;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the option's argument. When it is missing, it prints the usage and ends the process
    // with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ostrik-host: %s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--name") {
      name = value();
    } else if (arg == "--to") {
      to = value();
    } else if (arg == "--worker") {
      worker.path = platform::ToWide(value());
    } else if (arg == "--log") {
      worker.logPath = platform::ToWide(value());
    } else if (arg == "--verbosity") {
      worker.verbosity = std::atoi(value().c_str());
    } else if (arg == "--parent-pid") {
      worker.parentPid = static_cast<DWORD>(std::strtol(value().c_str(), nullptr, 10));
    } else if (arg == "--init-timeout") {
      initTimeout = static_cast<DWORD>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--reply-timeout") {
      replyTimeout = static_cast<DWORD>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--notify-timeout") {
      notifyTimeout = static_cast<DWORD>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--pid-unique") {
      pidUnique = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--pace") {
      paceUs = static_cast<DWORD>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--send" || arg == "--send-plain" || arg == "--send-noreply" || arg == "--wait" ||
               arg == "--flood" || arg == "--evaluate" || arg == "--evaluate-script" ||
               arg == "--load-definitions" || arg == "--load-script-definitions" || arg == "--send-lines") {
      // Actions are only recorded here; they run after the endpoint is open and any worker is up.
      actions.emplace_back(arg, value());
    } else if (arg == "--interactive" || arg == "--close" || arg == "--plain") {
      actions.emplace_back(arg, "");
    } else {
      std::fprintf(stderr, "ostrik-host: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (name.empty()) {
    std::fprintf(stderr, "ostrik-host: --name is required\n%s", kUsage);
    return 2;
  }
  // --to counts only when it names another host; --to equal to --name behaves like no --to at all.
  const bool elsewhere = !to.empty() && to != name;
  for (const auto& action : actions) {
    const std::string& a = action.first;
    // These prefixes cover --evaluate, --evaluate-script and both --load-... actions, since all of
    // them wait for a notification that would go to the other host.
    if (elsewhere && (a.rfind("--evaluate", 0) == 0 || a.rfind("--load-", 0) == 0)) {
      std::fprintf(stderr,
                   "ostrik-host: %s waits for a notification, but the worker of --to %s sends its notifications to "
                   "%s, not to --name %s\n",
                   a.c_str(), to.c_str(), to.c_str(), name.c_str());
      return 2;
    }
  }

  // Requests, with the file paths they name, go only to a worker of this user or root.
  ObSetTrustedOwners(ObOwnSystemAndProcessOwners(0), [](const wchar_t* path, const wchar_t* owner) {
    // Reports each refused endpoint together with its owner on stderr.
    std::fprintf(stderr, "ostrik-host: not sending to %s: it belongs to %s\n", platform::ToUtf8(path).c_str(),
                 platform::ToUtf8(owner).c_str());
  });
  HostClient client(platform::ToWide(name), platform::ToWide(to));
  // Set before Open, so every message is printed from the first one on. With --quiet, messages are
  // still collected for the waits but nothing is printed.
  if (!quiet) client.SetObserver([](const ReceivedMessage& m) { PrintLine(DescribeMessage(m)); });
  DWORD rc = client.Open();
  if (rc != 0) {
    std::fprintf(stderr, "ostrik-host: cannot open the host endpoint %s: %s\n", name.c_str(),
                 DescribeError(rc).c_str());
    return 1;
  }
  // Without --worker, the client attaches to whatever worker serves the name, and no
  // initialization is awaited.
  if (!worker.path.empty()) {
    if (!client.StartWorker(worker)) {
      std::fprintf(stderr, "ostrik-host: cannot start the worker: %s\n", DescribeError(GetLastError()).c_str());
      return 1;
    }
    // In slices, so that a worker that ends before it is up (another worker serves the name, its
    // endpoint is taken, it is no worker at all) is reported at once.
    const ULONGLONG start = GetTickCount64();
    for (;;) {
      const ULONGLONG waited = GetTickCount64() - start;
      // Same slicing as in SendAndAwait, with slices of at most 100 ms, so a worker that ends
      // early is noticed within one slice.
      const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(100, initTimeout > waited ? initTimeout - waited : 0));
      if (client.WaitForInitialization(slice)) break;
      DWORD code = 0;
      if (client.WaitForWorkerExit(0, &code)) {
        // Its InitializationComplete may still be on the way; it gets the grace period before the
        // early end counts as a failure.
        if (client.WaitForInitialization(kArrivalGraceMs)) break;
        std::fprintf(stderr,
                     "ostrik-host: the worker ended with exit code %u before \"InitializationComplete\" (its log "
                     "tells why; a worker already serving %s ends so)\n",
                     static_cast<unsigned>(code), name.c_str());
        // The exit code is also printed on stdout as a JSON line, so scripts reading only stdout
        // see why the run stopped.
        PrintLine("{\"exit\":" + std::to_string(code) + "}");
        return 1;
      }
      if (GetTickCount64() - start >= initTimeout) {
        std::fprintf(stderr, "ostrik-host: no \"InitializationComplete\" within %u ms\n",
                     static_cast<unsigned>(initTimeout));
        return 1;
      }
    }
  }

  Tool tool;
  tool.client = &client;
  tool.elsewhere = elsewhere;
  tool.replyTimeout = replyTimeout;
  tool.notifyTimeout = notifyTimeout;
  tool.pidUnique = pidUnique;
  tool.paceUs = paceUs;
  // --plain applies only to the next --load-... action and is reset right after it.
  bool nextPlain = false;
  for (const auto& [action, value] : actions) {
    if (action == "--send") {
      tool.Send(value, true, true);
    } else if (action == "--send-plain") {
      tool.Send(value, false, true);
    } else if (action == "--send-noreply") {
      tool.Send(value, true, false);
    } else if (action == "--wait") {
      tool.Wait(static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)));
    } else if (action == "--flood") {
      tool.Flood(std::atoi(value.c_str()));
    } else if (action == "--evaluate") {
      tool.Evaluate(kPeClass, value);
    } else if (action == "--evaluate-script") {
      tool.Evaluate(kScriptClass, value);
    } else if (action == "--plain") {
      nextPlain = true;
    } else if (action == "--load-definitions" || action == "--load-script-definitions") {
      tool.Load(action == "--load-definitions" ? kPeClass : kScriptClass, value, !nextPlain);
      nextPlain = false;
    } else if (action == "--send-lines") {
      tool.SendLines(value);
    } else if (action == "--interactive") {
      tool.Interactive();
    } else if (action == "--close") {
      tool.CloseWorker();
    }
  }
  // Clearing the observer first means nothing more is printed while the endpoint closes.
  client.SetObserver(nullptr);
  client.Close();
  // Status 1 when any action failed along the way, 0 otherwise.
  return tool.failed ? 1 : 0;
}

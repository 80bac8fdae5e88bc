/*
 * Serves the worker's host-facing bus endpoint. OnReceive checks each message's framing, NUL
 * ending, JSON parse and schema, then passes it to MainNotificationCallback, which refuses
 * unencrypted requests, routes "Command" requests by class, and sends the bus-level reply. Every
 * message, whether or not it passed the checks, then goes on to ObVessik::OnReceive.
 * RegisterServer and the router setters must all be called before Start, which opens the endpoint,
 * initialises each registered server and notifies the host. RefusedSenderReport keeps the
 * refused-sender line to one a minute.
 */
#include "host/server.h"

#include <cstring>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "host/entry.h"
#include "host/log.h"
#include "platform/text.h"

namespace {

// The open timeout handed to Send for the startup notification: ten seconds, in milliseconds.
constexpr uint32_t kStartupNotificationTimeoutMs = 10000;

// Only a request that names a reply-to place gets a reply; notifications and other magics get
// none.
bool IsRequestWithReplyTo(const ObMessageHeader* header) {
  return header->magic == ObMagicRequest && header->replyToOffset != 0;
}

// The payload up to its first NUL; valid only for a message that passed the framing checks.
const char* PayloadText(const ObMessageHeader* header) {
  // A zero offset gives the literal "", which the parser rejects as an empty document, so such a
  // message stops at the parse check.
  if (header->payloadOffset == 0) return "";
  return reinterpret_cast<const char*>(header) + header->payloadOffset;
}

// GetString in MainNotificationCallback relies on this check, so both conditions must hold before
// a member is trusted to be a string.
bool StringMember(const rapidjson::Value& object, const char* name) {
  auto member = object.FindMember(name);
  return member != object.MemberEnd() && member->value.IsString();
}

}  // namespace

std::string EscapeForLog(std::string_view text, size_t maxBytes) { return platform::EscapeLogText(text, maxBytes); }

// Built on the first call; its destructor runs at process exit and stops the endpoint first.
OstrikServer& OstrikServer::GetInstance() {
  static OstrikServer instance;
  return instance;
}

OstrikServer::OstrikServer() = default;

OstrikServer::~OstrikServer() {
  // Stop first: no pool thread may still route through this object while its members go.
  Stop();
  HostEndpointName.clear();
  HostEndpointName.shrink_to_fit();
  ServerList.clear();
  ServerList.shrink_to_fit();
}

// Appends without a lock, so every registration must finish before Start walks the list; the
// getter is only called in Start.
void OstrikServer::RegisterServer(ServerGetter getter) { ServerList.push_back(std::move(getter)); }

bool OstrikServer::Start() {
  // For example, a HostEndpointName of L"X" gives the endpoint name L"OstrikServer_X".
  std::wstring endpointName = L"OstrikServer_" + HostEndpointName;
  // Requests are served from the moment the open succeeds, and their replies read the abort
  // event: set both before, so no pool thread sees them change. A failed open forgets them.
  SetAbortEvent(StopEvent);
  SetEncryptByDefault(true);
  DWORD opened = Open(endpointName.c_str(), nullptr, 0, ObIoWorkItems, nullptr);
  if (opened != 0) {
    Stop();
    SetEncryptByDefault(false);
  } else {
    GrantInteractiveWrite(Mailslot().Handle());
  }
  // Runs whether or not the open succeeded: the servers are initialised and the host is notified
  // either way, and each Initialize result is ignored. Only the return value tells the caller
  // about the open.
  for (ServerGetter& getter : ServerList) getter().Initialize();
  SendInitializationComplete();
  return opened == 0;
}

// Sends one compact object, e.g.
// {"request":"Notification","class":"PELLAM","id":"InitializationComplete","OstrikPID":1234}, to
// the host's endpoint; true when Send returns 0.
bool OstrikServer::SendInitializationComplete() {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("request");
  writer.String("Notification");
  writer.Key("class");
  writer.String("PELLAM");
  writer.Key("id");
  writer.String("InitializationComplete");
  writer.Key("OstrikPID");
  writer.Uint(GetCurrentProcessId());
  writer.EndObject();

  ObSendOptions options;
  options.flags = 0;
  options.openTimeout = kStartupNotificationTimeoutMs;
  // The size counts the terminating NUL, which a receiver such as OnReceive here requires as the
  // payload's last byte.
  return Send(HostEndpointName.c_str(), buffer.GetString(), static_cast<uint32_t>(buffer.GetSize() + 1), options,
              0) == 0;
}

// Example: the first call with 3 returns 3 and stores the tick; 30 s later with 5 it returns 0 and
// reported stays 3; 60 s after the line with 5 it returns 2. A count that does not grow never
// logs.
uint64_t RefusedSenderReport::Take(uint64_t refusedSoFar, ULONGLONG now) {
  if (refusedSoFar <= reported) return 0;
  // The interval only applies once a line has been told, so the first refusal logs at once.
  if (told && now - lastLine < kIntervalMs) return 0;
  const uint64_t fresh = refusedSoFar - reported;
  reported = refusedSoFar;
  told = true;
  lastLine = now;
  return fresh;
}

void OstrikServer::ReportRefusedSenders() {
#ifndef _WIN32  // on Windows the mailslot's DACL refuses such a sender at open, unseen here
  ULONGLONG refused = 0, malformed = 0;
  // When the counts cannot be read, nothing is logged and the report keeps its state.
  if (!GetMailslotDiscards(Mailslot().Handle(), &refused, &malformed)) return;
  const uint64_t fresh = refusedSenders.Take(refused, GetTickCount64());
  if (fresh != 0)
    LogMessage(L"[!] OnReceive( OstrikServer ) = %llu message(s) dropped unread: their senders may not write\n",
               static_cast<unsigned long long>(fresh));
#endif
}

void OstrikServer::OnReceive(ObMessageHeader* header, uint32_t size, PTP_CALLBACK_INSTANCE context) {
  do {
    // A message must be larger than its header and carry a non-empty payload; failing the framing
    // checks ends the checks here.
    if (header == nullptr || size <= sizeof(ObMessageHeader) || header->payloadSize == 0 ||
        !ObPayloadInside(header, size)) {
      LogMessage(L"[!] OnReceive( Size:%u ) = Framework error\n", size);
      break;
    }
    const char* payload = PayloadText(header);
    // The parser reads up to a NUL, so the payload's last byte must be one to keep parsing inside
    // the message.
    if (header->payloadOffset != 0 && payload[header->payloadSize - 1] != '\0') {
      LogMessage(L"[!] OnReceive( Size:%u, DataSize:%u ) = JSON not NULL terminated\n", size, header->payloadSize);
      break;
    }
    rapidjson::Document document;
    // Iterative parsing uses no recursion, so deeply nested input cannot exhaust the stack.
    document.Parse<rapidjson::kParseIterativeFlag>(payload);
    if (document.HasParseError()) {
      // The outside payload is escaped and capped at kLogTextLimit bytes, so it cannot split or
      // flood the log line.
      LogMessage(L"[!] OnReceive( Size:%u, Data:[%u] %hs ) = (ParseErrorCode)%u\n", size, header->payloadSize,
                 EscapeForLog(payload).c_str(), static_cast<unsigned>(document.GetParseError()));
      break;
    }
    if (!document.IsObject() || !StringMember(document, "request") || !StringMember(document, "class") ||
        !StringMember(document, "id")) {
      LogMessage(L"[!] OnReceive( %hs ) = Invalid schema\n", EscapeForLog(payload).c_str());
      break;
    }
    MainNotificationCallback(document, header);
  } while (false);
  // Every path reaches here: break only leaves the do-while, so the base class sees valid and
  // rejected messages alike.
  ObVessik::OnReceive(header, size, context);
}

void OstrikServer::MainNotificationCallback(rapidjson::Document& document, ObMessageHeader* header) {
  // No end check is needed: OnReceive has already required all three members to exist as strings.
  const char* request = document.FindMember("request")->value.GetString();
  const char* requestClass = document.FindMember("class")->value.GetString();
  const char* id = document.FindMember("id")->value.GetString();

  // Unencrypted requests are neither routed nor logged; they get the fixed error reply, and only
  // if they asked for a reply.
  if ((header->flags & ObFlagEncrypted) == 0) {
    if (IsRequestWithReplyTo(header)) Reply(header, kReplyNotEncrypted);
    return;
  }

  // Routers receive the whole payload text, not only the three parsed fields.
  std::string requestText = PayloadText(header);
  uint32_t replyCode = kReplyAccepted;
  // Only "Command" requests are routed. Unknown classes, missing routers and unknown PELLAM ids
  // still reply kReplyAccepted.
  if (std::strcmp(request, "Command") != 0) {
    LogMessage(L"[!] OnReceive( OstrikServer ) = Unknown request ( %hs )\n", EscapeForLog(request).c_str());
    replyCode = kReplyUnknownRequest;
  } else if (std::strcmp(requestClass, "ML") == 0) {
    if (staticMlRouter != nullptr) staticMlRouter(id, requestText);
  } else if (std::strcmp(requestClass, "MLD") == 0) {
    // Accepted and ignored.
  } else if (std::strcmp(requestClass, "MLSCRIPTOBFUSCATION") == 0) {
    if (scriptObfuscationRouter != nullptr) scriptObfuscationRouter(id, requestText);
  } else if (std::strcmp(requestClass, "PELLAM") == 0) {
    if (std::strcmp(id, "Close") == 0) {
      LogMessage(L"[i] Received stop command.");
      // StopEvent is also the abort event set in Start and the event the evaluate workers wait on,
      // so this ends their waits.
      SetEvent(StopEvent);
    } else {
      LogMessage(L"[!] OstrikServer::MainNotificationCallback ( %hs ) = Unknown message\n", EscapeForLog(id).c_str());
    }
  } else {
    LogMessage(L"[!] OnReceive( %hs ) = Unknown class\n", EscapeForLog(requestClass).c_str());
  }

  // For example, code 0 gives "{ \"error\":0 }", and an unknown request gives "{ \"error\":4320
  // }".
  if (IsRequestWithReplyTo(header)) Reply(header, platform::Format("{ \"error\":%u }", replyCode).c_str());
}

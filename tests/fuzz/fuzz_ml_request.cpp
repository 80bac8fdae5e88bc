// The ML commands' request fields and the notifications built from them: any request text gives
// fields whose notification is one valid JSON object that carries them back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <rapidjson/document.h>

#include "ml/ml_requests.h"

namespace {

// Traps instead of returning, so the fuzzer reports any broken property as a crash.
void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Requires the key to exist as a string and keeps its full length, embedded NULs included.
std::string Member(const rapidjson::Document& d, const char* key) {
  auto m = d.FindMember(key);
  Check(m != d.MemberEnd() && m->value.IsString());
  return std::string(m->value.GetString(), m->value.GetStringLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The host server hands on the payload up to its first NUL.
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  rapidjson::Document request;
  // Starts negative, so a parse failure that leaves errorCode unset fails the check.
  int errorCode = -1;
  if (!ParseRequestObject(request, text, &errorCode)) {
    Check(errorCode >= 0);
    return 0;
  }
  const EvaluateFields fields = ReadEvaluateFields(request);
  // Fields read from any request text must never hold a NUL.
  Check(fields.commandGuid.find('\0') == std::string::npos && fields.filePath.find('\0') == std::string::npos);
  const std::string modelPath = StringField(request, "ModelPath");
  const bool encrypted = EncryptedField(request);
  float score = 0.0f;
  // The score comes from the last four input bytes, and odd sizes choose success, so both outcomes
  // of the notification are exercised.
  if (size >= 4) std::memcpy(&score, data + size - 4, 4);
  const bool success = UsableScore(score) && (size & 1);

  const std::string evaluate = EvaluateNotification("ML", fields, success, score);
  rapidjson::Document answer;
  answer.Parse(evaluate.c_str(), evaluate.size());
  Check(!answer.HasParseError() && answer.IsObject());
  Check(Member(answer, "CommandGUID") == fields.commandGuid);
  Check(Member(answer, "FilePath") == fields.filePath);
  // PidUnique appears only when nonzero and Score only on success, where it must come back through
  // the double as the same float.
  Check(answer.HasMember("PidUnique") == (fields.pidUnique != 0));
  if (fields.pidUnique) Check(answer["PidUnique"].IsUint64() && answer["PidUnique"].GetUint64() == fields.pidUnique);
  Check(answer.HasMember("Score") == success);
  if (success) Check(static_cast<float>(answer["Score"].GetDouble()) == score);
  Check(answer["Success"].IsBool() && answer["Success"].GetBool() == success);

  // The load notification must also parse as an object that carries the command GUID back
  // unchanged.
  const std::string load = LoadNotification("MLSCRIPTOBFUSCATION", fields.commandGuid, encrypted && !modelPath.empty());
  rapidjson::Document loaded;
  loaded.Parse(load.c_str(), load.size());
  Check(!loaded.HasParseError() && loaded.IsObject() && Member(loaded, "CommandGUID") == fields.commandGuid);
  return 0;
}

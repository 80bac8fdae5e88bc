/*
 * Reads the few fields that ML request texts carry and writes the JSON notifications that answer
 * them, both with RapidJSON. A request field that is absent or has another JSON type falls back to
 * a default rather than failing. Every notification starts with the four members that WriteHead
 * writes and is closed by its caller, so each text is one compact JSON object.
 */
#include "ml/ml_requests.h"

#include <cmath>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

// The iterative parser keeps deeply nested input off the call stack. A text that parses but is an
// array or a scalar reports kParseErrorNone, which is 0.
bool ParseRequestObject(rapidjson::Document& document, const std::string& requestText, int* errorCode) {
  document.Parse<rapidjson::kParseIterativeFlag>(requestText.c_str());
  if (!document.HasParseError() && document.IsObject()) return true;
  if (errorCode) *errorCode = static_cast<int>(document.GetParseError());
  return false;
}

// The first member of that name, when it has that type; strings end at their first NUL.
std::string StringField(const rapidjson::Value& root, const char* key) {
  // FindMember returns the first member of that name, so with {"FilePath":1,"FilePath":"a"} the
  // field reads as empty.
  auto member = root.FindMember(key);
  if (member == root.MemberEnd() || !member->value.IsString()) return std::string();
  return std::string(member->value.GetString());
}

uint64_t PidField(const rapidjson::Value& root) {
  auto member = root.FindMember("PidUnique");
  // Only a number without sign, fraction or exponent that fits 64 bits; RapidJSON keeps 7.0
  // and 2^64 as doubles, -5 as a signed integer.
  if (member == root.MemberEnd() || !member->value.IsUint64()) return 0;
  return member->value.GetUint64();
}

// Only a real JSON bool is read: "LoadEncrypted": 0 or "false" as a string both count as true.
bool EncryptedField(const rapidjson::Value& root) {
  auto member = root.FindMember("LoadEncrypted");
  if (member == root.MemberEnd() || !member->value.IsBool()) return true;
  return member->value.GetBool();
}

EvaluateFields ReadEvaluateFields(const rapidjson::Value& root) {
  EvaluateFields fields;
  fields.commandGuid = StringField(root, "CommandGUID");
  fields.filePath = StringField(root, "FilePath");
  fields.pidUnique = PidField(root);
  return fields;
}

// Leaves the object open: each caller adds its own members and must call EndObject. The GUID is
// written with its length, as StringField already cut it at its first NUL.
static void WriteHead(rapidjson::Writer<rapidjson::StringBuffer>& writer, const char* requestClass, const char* id,
               const std::string& commandGuid) {
  writer.StartObject();
  writer.Key("request");
  writer.String("Notification");
  writer.Key("class");
  writer.String(requestClass);
  writer.Key("id");
  writer.String(id);
  writer.Key("CommandGUID");
  writer.String(commandGuid.c_str(), static_cast<rapidjson::SizeType>(commandGuid.size()));
}

bool UsableScore(float score) { return std::isfinite(score); }

// With guid "g1", path "a.exe", pidUnique 0 and no success this gives
// {"request":"Notification","class":"ML","id":"Evaluate","CommandGUID":"g1","FilePath":"a.exe","Success":false}.
std::string EvaluateNotification(const char* requestClass, const EvaluateFields& fields, bool success, float score) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  WriteHead(writer, requestClass, "Evaluate", fields.commandGuid);
  writer.Key("FilePath");
  writer.String(fields.filePath.c_str(), static_cast<rapidjson::SizeType>(fields.filePath.size()));
  if (fields.pidUnique != 0) {
    writer.Key("PidUnique");
    writer.Uint64(fields.pidUnique);
  }
  // Callers pass success only together with a score that UsableScore accepted.
  if (success) {
    writer.Key("Score");
    writer.Double(static_cast<double>(score));
  }
  writer.Key("Success");
  writer.Bool(success);
  writer.EndObject();
  // Built from the buffer's size rather than from its NUL terminator.
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Same head with id "DefinitionLoad"; Success is the only further member.
std::string LoadNotification(const char* requestClass, const std::string& commandGuid, bool success) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  WriteHead(writer, requestClass, "DefinitionLoad", commandGuid);
  writer.Key("Success");
  writer.Bool(success);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}


// Class and id are fixed, as only the "ML" server routes this command.
std::string DumpNotification(const std::string& commandGuid) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  WriteHead(writer, "ML", "PEFeaturesToJson", commandGuid);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The fields of the ML commands' request texts and the notifications that answer them.
#pragma once
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

// Parses the text as the host server does; false with RapidJSON's error code (0 for a text
// that parsed but is no object) otherwise.
bool ParseRequestObject(rapidjson::Document& document, const std::string& requestText, int* errorCode);

// The first member of that name, used only with its own JSON type; a string ends at its first
// NUL. Otherwise the default: empty text, PidUnique 0, LoadEncrypted true.
std::string StringField(const rapidjson::Value& root, const char* key);
uint64_t PidField(const rapidjson::Value& root);
bool EncryptedField(const rapidjson::Value& root);

struct EvaluateFields {
  std::string commandGuid;
  std::string filePath;
  uint64_t pidUnique = 0;
};
EvaluateFields ReadEvaluateFields(const rapidjson::Value& root);

// Compact JSON, members in their order; "PidUnique" only when not 0, "Score" only with success.
std::string EvaluateNotification(const char* requestClass, const EvaluateFields& fields, bool success, float score);
std::string LoadNotification(const char* requestClass, const std::string& commandGuid, bool success);
// "PEFeaturesToJson" answers with these four members only, whatever happened.
std::string DumpNotification(const std::string& commandGuid);
// Success needs a score that is a finite number: JSON has no form for the others.
bool UsableScore(float score);

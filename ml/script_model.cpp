#include "ml/script_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/log.h"

namespace {

constexpr int64_t kLineCapacity = 99;  // characters of a line that are read

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads a signed decimal number from the start of [p, end) after white space, as "%hhd" does:
// the value's low 8 bits.
bool ReadSignedByte(const char* p, const char* end, signed char& value) {
  while (p < end && IsCSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p >= end || *p < '0' || *p > '9') return false;
  unsigned low = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) low = (low * 10 + static_cast<unsigned>(*p - '0')) & 0xff;
  if (negative) low = (0x100 - low) & 0xff;
  value = static_cast<signed char>(static_cast<unsigned char>(low));
  return true;
}

}  // namespace

bool ParseAlphabetText(const char* text, int64_t length, std::vector<signed char>& alphabet) {
  if (!text || length <= 32) return false;
  alphabet.clear();
  int64_t position = 0;
  while (position < length) {
    const int64_t start = position;
    while (position < length && text[position] != '\r' && text[position] != '\0') ++position;
    const int64_t lineLength = position - start;
    if (lineLength == 0) break;
    signed char value;
    if (ReadSignedByte(text + start, text + start + std::min(lineLength, kLineCapacity), value))
      alphabet.push_back(value);
    if (position >= length || text[position] == '\0') break;
    ++position;  // past the carriage return
  }
  return true;
}

void AlphabetIndex::Build(const std::vector<signed char>& alphabet) {
  rows = static_cast<int32_t>(alphabet.size());
  std::fill(std::begin(rowOf), std::end(rowOf), -1);
  for (int32_t j = rows - 1; j >= 0; --j) rowOf[static_cast<unsigned char>(alphabet[j])] = j;
}

int32_t EncodeScriptText(const AlphabetIndex& index, const char* text, int32_t length, float* matrix,
                         ScriptColumn* columns) {
  if (!matrix || !columns) return 0;
  const int32_t k = index.rows;
  const int32_t used = text ? std::clamp(length, 0, kScriptColumns) : 0;
  int32_t ones = 0;
  for (int32_t i = 0; i < kScriptColumns; ++i) {
    ScriptColumn now;
    if (i < used) {
      unsigned c = static_cast<unsigned char>(text[i]);
      if (c >= 'A' && c <= 'Z' && index.rowOf[c + ('a' - 'A')] >= 0) {
        now.upper = true;
        c += 'a' - 'A';
      }
      now.row = static_cast<int16_t>(index.rowOf[c]);
    }
    ScriptColumn& was = columns[i];
    if (was.row != now.row) {
      if (was.row >= 0) matrix[was.row * kScriptColumns + i] = 0.0f;
      if (now.row >= 0) matrix[now.row * kScriptColumns + i] = 1.0f;
    }
    if (was.upper != now.upper) matrix[k * kScriptColumns + i] = now.upper ? 1.0f : 0.0f;
    was = now;
    ones += (now.row >= 0) + now.upper;
  }
  return ones;
}

namespace {

// The script holders' runtime environment, apart from the static holders'.
ml_ort::SharedEnvironment& ScriptModelEnvironment() {
  static ml_ort::SharedEnvironment environment;
  return environment;
}

std::string CheckScriptPorts(const ml_ort::LoadedSession& made) {
  // Input 0 may hold more than the alphabet's rows: what the matrix does not fill stays zero.
  if (made.output.count < 2) return "output 0 holds " + std::to_string(made.output.count) + " value, not 2 or more";
  return {};
}

}  // namespace

MLScriptModel::MLScriptModel() : core(ScriptModelEnvironment(), &CheckScriptPorts) { alphabetIndex.Build(alphabet); }

MLScriptModel::~MLScriptModel() = default;

void MLScriptModel::ForgetEncoding() { columns.assign(kScriptColumns, ScriptColumn{}); }

bool MLScriptModel::LoadModel(const wchar_t* basePath, bool loadEncrypted) {
  CriticalSectionLock guard(core.Lock());
  const bool loaded = core.Load(basePath, loadEncrypted, [this](const char* text, int64_t length) -> std::string {
    if (ParseAlphabetText(text, length, alphabet)) alphabetIndex.Build(alphabet);
    // The one-hot matrix fills the start of input 0; an input too small for it can never be filled.
    const int64_t inputCount = core.InputCount();
    const int64_t needed = (static_cast<int64_t>(alphabet.size()) + 1) * kScriptColumns;
    if (inputCount >= needed) return {};
    return "input 0 holds " + std::to_string(inputCount) + " values, fewer than the " + std::to_string(needed) +
           " of the alphabet's " + std::to_string(alphabet.size()) + " rows and the upper-case row";
  });
  if (loaded)
    ForgetEncoding();
  else
    columns.clear();
  return loaded;
}

void MLScriptModel::UnloadModel() {
  CriticalSectionLock guard(core.Lock());
  core.Unload();
  columns.clear();
}

bool MLScriptModel::CreateSession() {
  CriticalSectionLock guard(core.Lock());
  if (!core.CreateSession()) return false;
  ForgetEncoding();
  return true;
}

bool MLScriptModel::Evaluate(const char* text, int32_t length, float& score) {
  score = 0.0f;
  if (!text || length < 1) return false;
  CriticalSectionLock guard(core.Lock());
  if (!core.Ready()) return false;
  if (core.InputCount() < (static_cast<int64_t>(alphabetIndex.rows) + 1) * kScriptColumns || core.OutputCount() < 2)
    return false;

  // The buffer keeps the last text's matrix; only the columns that differ are rewritten.
  EncodeScriptText(alphabetIndex, text, length, core.Input(), columns.data());
  if (!core.Run()) {
    ForgetEncoding();  // the rebuilt session came with a fresh input buffer
    return false;
  }
  score = core.Output()[1];
  return true;
}

std::vector<signed char> MLScriptModel::Alphabet() {
  CriticalSectionLock guard(core.Lock());
  return alphabet;
}

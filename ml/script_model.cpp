#include "ml/script_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/entry.h"
#include "host/log.h"
#include "ml/log_text.h"
#include "ml/model_file.h"
#include "platform/text.h"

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

MLScriptModel::MLScriptModel() {
  InitializeCriticalSection(&lock);
  alphabetIndex.Build(alphabet);
}

MLScriptModel::~MLScriptModel() {
  UnloadModel();
  { CriticalSectionLock drain(&lock); }  // whoever is still inside leaves first
  DeleteCriticalSection(&lock);
}

bool MLScriptModel::LoadModel(const wchar_t* basePath, bool loadEncrypted) {
  CriticalSectionLock guard(&lock);
  UnloadModel();
  struct EmptyUnlessLoaded {
    MLScriptModel* model;
    bool loaded = false;
    ~EmptyUnlessLoaded() {
      if (!loaded) model->UnloadModel();
    }
  } outcome{this};

  const std::wstring base = basePath ? basePath : L"";
  const std::wstring modelPath = base + L".onnx";
  const std::wstring alphabetPath = base + L".cfg";

  modelBytes = ReadDefinitionModel(modelPath, loadEncrypted, &modelSize);
  if (!modelBytes) return false;

  if (!CreateSession()) {
    LogMessage(L"[e] Unable to load model in %s", LogTextW(modelPath).c_str());
    return false;
  }

  int64_t textSize = 0;
  unsigned char* text = ReadDefinitionText(alphabetPath, loadEncrypted, &textSize);
  if (!text) return false;
  if (ParseAlphabetText(reinterpret_cast<const char*>(text), textSize, alphabet)) alphabetIndex.Build(alphabet);
  std::free(text);

  // The one-hot matrix must fill input 0 exactly, or the run would read or write past it.
  const int64_t needed = (static_cast<int64_t>(alphabet.size()) + 1) * kScriptColumns;
  if (inputCount != needed) {
    const std::string error = "input 0 holds " + std::to_string(inputCount) + " values, the alphabet needs " +
                              std::to_string(needed);
    LogMessage(L"[e] Failed loading ONNX model Error: [ %S ]", LogTextA(error).c_str());
    LogMessage(L"[e] Unable to load model in %s", LogTextW(modelPath).c_str());
    return false;
  }

  if (LogVerbosity < 3)
    LogMessage(L"[i] Success loading model");
  else
    LogMessage(L"[i] Success loading model %s ", LogTextW(modelPath).c_str());
  outcome.loaded = true;
  return true;
}

void MLScriptModel::UnloadModel() {
  CriticalSectionLock guard(&lock);
  tensors.Reset();
  columns.clear();
  loaded.session.reset();
  loaded.env.reset();
  if (modelBytes) {
    std::free(modelBytes);
    modelBytes = nullptr;
    modelSize = 0;
  }
}

bool MLScriptModel::CreateSession() {
  CriticalSectionLock guard(&lock);
  if (loaded.session) return false;
  static ml_ort::SharedEnvironment environment;

  ml_ort::LoadedSession made;
  std::string error;
  bool ok = modelBytes != nullptr;
  if (!ok) error = "no model bytes";
  if (ok) ok = ml_ort::CreateModelSession(environment, modelBytes, static_cast<size_t>(modelSize), made, error);
  if (ok && made.input.count % kScriptColumns != 0) {
    error = "input 0 holds " + std::to_string(made.input.count) + " values, not rows of 4096";
    ok = false;
  }
  if (ok && made.output.count < 2) {
    error = "output 0 holds " + std::to_string(made.output.count) + " value, not 2 or more";
    ok = false;
  }
  if (ok) {
    try {
      tensors.Bind(made.input, made.output);
      columns.assign(kScriptColumns, ScriptColumn{});
    } catch (const Ort::Exception& e) {
      tensors.Reset();
      error = e.what();
      ok = false;
    }
  }
  if (!ok) {
    LogMessage(L"[e] Failed loading ONNX model Error: [ %S ]", LogTextA(error).c_str());
    return false;
  }
  inputName = made.input.name;
  outputName = made.output.name;
  inputShape = made.input.shape;
  outputShape = made.output.shape;
  inputCount = made.input.count;
  outputCount = made.output.count;
  loaded = std::move(made);
  return true;
}

bool MLScriptModel::Evaluate(const char* text, int32_t length, float& score) {
  score = 0.0f;
  if (!text || length < 1) return false;
  CriticalSectionLock guard(&lock);
  if (!modelBytes || modelSize < 1 || !loaded.session) return false;
  if (inputCount < (static_cast<int64_t>(alphabetIndex.rows) + 1) * kScriptColumns || outputCount < 2) return false;

  // The buffer keeps the last text's matrix; only the columns that differ are rewritten.
  EncodeScriptText(alphabetIndex, text, length, tensors.inputBuffer.data(), columns.data());
  std::fill(tensors.outputBuffer.begin(), tensors.outputBuffer.end(), 0.0f);
  try {
    const char* inputNames[] = {inputName.c_str()};
    const char* outputNames[] = {outputName.c_str()};
    loaded.session->Run(Ort::RunOptions{nullptr}, inputNames, &*tensors.inputTensor, 1, outputNames,
                        &*tensors.outputTensor, 1);
  } catch (const Ort::Exception& e) {
    LogMessage(L"[e] Error during model evaluation Error: %s ", platform::ToWide(LogTextA(e.what())).c_str());
    tensors.Reset();
    columns.clear();
    loaded.session.reset();
    loaded.env.reset();
    CreateSession();
    return false;
  }
  score = tensors.outputBuffer[1];
  return true;
}

bool MLScriptModel::IsLoaded() {
  CriticalSectionLock guard(&lock);
  return loaded.session != nullptr;
}
int32_t MLScriptModel::ModelSize() {
  CriticalSectionLock guard(&lock);
  return modelSize;
}
std::vector<signed char> MLScriptModel::Alphabet() {
  CriticalSectionLock guard(&lock);
  return alphabet;
}
std::vector<int64_t> MLScriptModel::InputShape() {
  CriticalSectionLock guard(&lock);
  return inputShape;
}
std::vector<int64_t> MLScriptModel::OutputShape() {
  CriticalSectionLock guard(&lock);
  return outputShape;
}
int64_t MLScriptModel::InputCount() {
  CriticalSectionLock guard(&lock);
  return inputCount;
}
int64_t MLScriptModel::OutputCount() {
  CriticalSectionLock guard(&lock);
  return outputCount;
}

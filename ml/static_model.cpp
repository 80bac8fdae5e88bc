#include "ml/static_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/entry.h"
#include "host/log.h"
#include "ml/log_text.h"
#include "ml/model_file.h"
#include "platform/text.h"

namespace {

// Standardises values[0..m) in place and, when copy is given, writes them there as well.
void StandardizeBlocks(float* values, int32_t m, const float* meanValues, const float* scaleValues, float* copy) {
  // Blocks of a fixed width through a local array, so that the compiler vectorises the
  // subtraction and the division without having to prove that the arrays do not overlap.
  constexpr int32_t kBlock = 16;
  int32_t i = 0;
  for (; i + kBlock <= m; i += kBlock) {
    float block[kBlock];
    for (int32_t k = 0; k < kBlock; ++k) block[k] = (values[i + k] - meanValues[i + k]) / scaleValues[i + k];
    for (int32_t k = 0; k < kBlock; ++k) values[i + k] = block[k];
    if (copy)
      for (int32_t k = 0; k < kBlock; ++k) copy[i + k] = block[k];
  }
  for (; i < m; ++i) {
    values[i] = (values[i] - meanValues[i]) / scaleValues[i];
    if (copy) copy[i] = values[i];
  }
}

}  // namespace

void FeatureScaler::Standardize(float* values, int32_t n) const {
  if (!mean || !scale || !values) return;
  StandardizeBlocks(values, std::min(count, n), mean.get(), scale.get(), nullptr);
}

void FeatureScaler::StandardizeInto(float* values, int32_t n, float* copy) const {
  if (!values || n < 1) return;
  int32_t m = 0;
  if (mean && scale) {
    m = std::max(0, std::min(count, n));
    StandardizeBlocks(values, m, mean.get(), scale.get(), copy);
  }
  std::memcpy(copy + m, values + m, sizeof(float) * static_cast<size_t>(n - m));
}

void FeatureScaler::Parse(const char* text) {
  if (!text) return;
  // strtol and strtof skip leading white space and stop at the terminating zero, so the text
  // is read once from start to end however many numbers it holds.
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text) return;
  if (n < 1 || n > kMaxCount) {
    count = 0;
    mean.reset();
    scale.reset();
    return;
  }
  auto newMean = std::make_unique<float[]>(static_cast<size_t>(n));
  auto newScale = std::make_unique<float[]>(static_cast<size_t>(n));
  std::fill(newMean.get(), newMean.get() + n, 0.0f);
  std::fill(newScale.get(), newScale.get() + n, 1.0f);
  const char* position = end;
  for (long i = 0; i < n; ++i) {
    const float value = std::strtof(position, &end);
    if (end == position) break;
    newMean[i] = value;
    position = end;
  }
  for (long i = 0; i < n; ++i) {
    const float value = std::strtof(position, &end);
    if (end == position) break;
    newScale[i] = value == 0.0f ? 1.0f : value;
    position = end;
  }
  count = static_cast<int32_t>(n);
  mean = std::move(newMean);
  scale = std::move(newScale);
}

MLStaticModel::MLStaticModel(bool scaleFeatures) : scaleFeatures(scaleFeatures) { InitializeCriticalSection(&lock); }

MLStaticModel::~MLStaticModel() {
  UnloadModel();
  { CriticalSectionLock drain(&lock); }  // whoever is still inside leaves first
  DeleteCriticalSection(&lock);
}

bool MLStaticModel::LoadModel(const wchar_t* basePath, bool loadEncrypted) {
  CriticalSectionLock guard(&lock);
  UnloadModel();
  // An exception (memory exhausted, no runtime environment) leaves the holder empty as well.
  struct EmptyUnlessLoaded {
    MLStaticModel* model;
    bool loaded = false;
    ~EmptyUnlessLoaded() {
      if (!loaded) model->UnloadModel();
    }
  } outcome{this};

  const std::wstring base = basePath ? basePath : L"";
  const std::wstring modelPath = base + L".onnx";
  const std::wstring scalerPath = base + L".cfg";

  modelBytes = ReadDefinitionModel(modelPath, loadEncrypted, &modelSize);
  if (!modelBytes) return false;

  if (!CreateSession()) {
    LogMessage(L"[e] Unable to load model in %s", LogTextW(modelPath).c_str());
    return false;
  }

  int64_t textSize = 0;
  unsigned char* text = ReadDefinitionText(scalerPath, loadEncrypted, &textSize);
  if (!text) return false;
  scaler.Parse(reinterpret_cast<const char*>(text));
  std::free(text);

  if (LogVerbosity < 3)
    LogMessage(L"[i] Success loading model");
  else
    LogMessage(L"[i] Success loading model %s ", LogTextW(modelPath).c_str());
  outcome.loaded = true;
  return true;
}

void MLStaticModel::UnloadModel() {
  CriticalSectionLock guard(&lock);
  tensors.Reset();
  loaded.session.reset();
  loaded.env.reset();
  if (modelBytes) {
    std::free(modelBytes);
    modelBytes = nullptr;
    modelSize = 0;
  }
}

bool MLStaticModel::CreateSession() {
  CriticalSectionLock guard(&lock);
  if (loaded.session) return false;
  static ml_ort::SharedEnvironment environment;

  ml_ort::LoadedSession made;
  std::string error;
  bool ok = modelBytes != nullptr;
  if (!ok) error = "no model bytes";
  if (ok) ok = ml_ort::CreateModelSession(environment, modelBytes, static_cast<size_t>(modelSize), made, error);
  if (ok && made.input.count != kStaticModelFeatureCount) {
    error = "input 0 holds " + std::to_string(made.input.count) + " values, not " +
            std::to_string(kStaticModelFeatureCount);
    ok = false;
  }
  if (ok) {
    try {
      tensors.Bind(made.input, made.output);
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

float MLStaticModel::Evaluate(float* features, int32_t count, bool* ran) {
  if (ran) *ran = false;
  if (!features || count < 1) return 0.0f;
  CriticalSectionLock guard(&lock);
  if (!modelBytes || modelSize < 1 || !loaded.session) return 0.0f;
  if (count != inputCount) {
    // Callers rely on the array being standardised whenever a model is loaded, run or not.
    if (scaleFeatures) scaler.Standardize(features, count);
    return 0.0f;
  }
  if (scaleFeatures)
    scaler.StandardizeInto(features, count, tensors.inputBuffer.data());
  else
    std::memcpy(tensors.inputBuffer.data(), features, sizeof(float) * static_cast<size_t>(count));
  std::fill(tensors.outputBuffer.begin(), tensors.outputBuffer.end(), 0.0f);
  try {
    const char* inputNames[] = {inputName.c_str()};
    const char* outputNames[] = {outputName.c_str()};
    loaded.session->Run(Ort::RunOptions{nullptr}, inputNames, &*tensors.inputTensor, 1, outputNames,
                        &*tensors.outputTensor, 1);
  } catch (const Ort::Exception& e) {
    LogMessage(L"[e] Error during model evaluation Error: %s ", platform::ToWide(LogTextA(e.what())).c_str());
    tensors.Reset();
    loaded.session.reset();
    loaded.env.reset();
    CreateSession();
    return 0.0f;
  }
  if (ran) *ran = true;
  return tensors.outputBuffer[0];
}

bool MLStaticModel::IsLoaded() {
  CriticalSectionLock guard(&lock);
  return loaded.session != nullptr;
}
int32_t MLStaticModel::ModelSize() {
  CriticalSectionLock guard(&lock);
  return modelSize;
}
std::vector<int64_t> MLStaticModel::InputShape() {
  CriticalSectionLock guard(&lock);
  return inputShape;
}
std::vector<int64_t> MLStaticModel::OutputShape() {
  CriticalSectionLock guard(&lock);
  return outputShape;
}
int64_t MLStaticModel::InputCount() {
  CriticalSectionLock guard(&lock);
  return inputCount;
}
int64_t MLStaticModel::OutputCount() {
  CriticalSectionLock guard(&lock);
  return outputCount;
}
std::string MLStaticModel::InputName() {
  CriticalSectionLock guard(&lock);
  return inputName;
}
std::string MLStaticModel::OutputName() {
  CriticalSectionLock guard(&lock);
  return outputName;
}
int32_t MLStaticModel::ScalerCount() {
  CriticalSectionLock guard(&lock);
  return scaler.mean ? scaler.count : 0;
}

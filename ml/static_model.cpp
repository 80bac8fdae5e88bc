#include "ml/static_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bus/lock.h"
#include "host/log.h"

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

namespace {

// The static holders' runtime environment, apart from the script holders'.
ml_ort::SharedEnvironment& StaticModelEnvironment() {
  static ml_ort::SharedEnvironment environment;
  return environment;
}

std::string CheckStaticPorts(const ml_ort::LoadedSession& made) {
  if (made.input.count == kStaticModelFeatureCount) return {};
  return "input 0 holds " + std::to_string(made.input.count) + " values, not " +
         std::to_string(kStaticModelFeatureCount);
}

}  // namespace

MLStaticModel::MLStaticModel(bool scaleFeatures)
    : scaleFeatures(scaleFeatures), core(StaticModelEnvironment(), &CheckStaticPorts) {}

MLStaticModel::~MLStaticModel() = default;

bool MLStaticModel::LoadModel(const wchar_t* basePath, bool loadEncrypted) {
  return core.Load(basePath, loadEncrypted, [this](const char* text, int64_t) {
    // Every load that succeeds comes through here: a standardisation before it cannot run
    // on the model it brings.
    ObExclusiveLock hold(scalerLock);
    scaler.Parse(text);
    ++scalerGeneration;
    return std::string();
  });
}

void MLStaticModel::UnloadModel() { core.Unload(); }

bool MLStaticModel::CreateSession() { return core.CreateSession(); }

float MLStaticModel::Evaluate(float* features, int32_t count, bool* ran) {
  if (ran) *ran = false;
  if (!features || count < 1 || !core.ReadySeen()) return 0.0f;
  // Callers rely on the array being standardised whenever a model is loaded, run or not.
  uint64_t generation;
  {
    ObSharedLock hold(scalerLock);
    generation = scalerGeneration;
    if (scaleFeatures) scaler.Standardize(features, count);
  }
  CriticalSectionLock guard(core.Lock());
  if (!core.Ready() || generation != scalerGeneration || count != core.InputCount()) return 0.0f;
  std::memcpy(core.Input(), features, sizeof(float) * static_cast<size_t>(count));
  if (!core.Run()) return 0.0f;
  if (ran) *ran = true;
  return core.Output()[0];
}

int32_t MLStaticModel::ScalerCount() {
  CriticalSectionLock guard(core.Lock());
  return scaler.mean ? scaler.count : 0;
}

// The PE-file model: ONNX model bytes, their session, and the feature scaler of the definition.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ml/model_holder.h"
#include "pe/features/feature_vector.h"

// Width of the static model's input: the PE feature vector's model features.
inline constexpr int32_t kStaticModelFeatureCount = static_cast<int32_t>(kPeFeatureCount);

// Standardisation read from the definition's ".cfg": value = (value - mean) / scale.
struct FeatureScaler {
  static constexpr int32_t kMaxCount = 65535;

  int32_t count = 0;
  std::unique_ptr<float[]> mean;
  std::unique_ptr<float[]> scale;

  // Changes the first min(count, n) values in place; nothing without a scaler.
  void Standardize(float* values, int32_t n) const;
  // The same, also writing all n values (standardised or not) to copy.
  void StandardizeInto(float* values, int32_t n, float* copy) const;
  // Parses "n mean_1 .. mean_n scale_1 .. scale_n" (white-space separated) from a
  // zero-terminated text. Without a readable n the scaler stays as it is; an n outside
  // 1..65535 leaves no scaler. Missing means are 0 and missing scales 1; a zero scale is 1.
  void Parse(const char* text);
};

class MLStaticModel {
 public:
  explicit MLStaticModel(bool scaleFeatures = true);
  ~MLStaticModel();
  MLStaticModel(const MLStaticModel&) = delete;
  MLStaticModel& operator=(const MLStaticModel&) = delete;

  // Loads basePath + ".onnx" and basePath + ".cfg", both plain or both encrypted, replacing
  // what was loaded. False (and nothing loaded) on any failure, which is logged.
  bool LoadModel(const wchar_t* basePath, bool loadEncrypted);
  void UnloadModel();
  // Standardises features in place (when a model is loaded), before the holder's lock is
  // taken, and returns the model's score; 0.0 when nothing is loaded, count is not the
  // model's input width, a load replaced the definition meanwhile, or the run fails. ran, when
  // given, tells whether the model ran: a 0.0 of its own is a score, the others are not.
  float Evaluate(float* features, int32_t count, bool* ran = nullptr);
  // Makes the session from the kept model bytes; the caller holds the holder's lock.
  bool CreateSession();

  // Observers, for diagnostics and tests.
  bool IsLoaded() { return core.IsLoaded(); }
  // Whether a model was there to run when last looked at, without waiting for a run.
  bool HasModel() const { return core.ReadySeen(); }
  int32_t ModelSize() { return core.ModelSize(); }
  std::vector<int64_t> InputShape() { return core.InputShape(); }
  std::vector<int64_t> OutputShape() { return core.OutputShape(); }
  int64_t InputCount() { return core.InputCount(); }
  int64_t OutputCount() { return core.OutputCount(); }
  std::string InputName() { return core.InputName(); }
  std::string OutputName() { return core.OutputName(); }
  int32_t ScalerCount();
  // The lock that serialises loads, unloads and model runs.
  CRITICAL_SECTION* Lock() { return core.Lock(); }

 private:
  bool scaleFeatures;
  // Read shared while a thread standardises, written under it exclusively (and the holder's
  // lock) by a load: evaluations standardise side by side and wait for each other only to run.
  SRWLOCK scalerLock = SRWLOCK_INIT;
  FeatureScaler scaler;  // outlives unloading; only a parsed ".cfg" changes it
  uint64_t scalerGeneration = 0;  // one more with every parsed ".cfg": which scaler a run's features had
  ModelHolderCore core;  // last: gone, and its lock with it, before the scaler
};

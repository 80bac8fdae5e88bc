// The PE-file model: ONNX model bytes, their session, and the feature scaler of the definition.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ml/ort_session.h"
#include "pe/features/feature_vector.h"
#include "platform/win32.h"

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
  // Standardises features in place (when a model is loaded) and returns the model's score;
  // 0.0 when nothing is loaded, count is not the model's input width, or the run fails. ran,
  // when given, tells whether the model ran: a 0.0 of its own is a score, the others are not.
  float Evaluate(float* features, int32_t count, bool* ran = nullptr);
  // Makes the session from the kept model bytes; the caller holds the holder's lock.
  bool CreateSession();

  // Observers, for diagnostics and tests.
  bool IsLoaded();
  int32_t ModelSize();
  std::vector<int64_t> InputShape();
  std::vector<int64_t> OutputShape();
  int64_t InputCount();
  int64_t OutputCount();
  std::string InputName();
  std::string OutputName();
  int32_t ScalerCount();

 private:
  unsigned char* modelBytes = nullptr;
  int32_t modelSize = 0;
  ml_ort::LoadedSession loaded;  // session with its environment
  std::string inputName;
  std::string outputName;
  std::vector<int64_t> inputShape;
  std::vector<int64_t> outputShape;
  int64_t inputCount = 0;
  int64_t outputCount = 0;
  bool scaleFeatures;
  FeatureScaler scaler;
  ml_ort::BoundTensors tensors;
  CRITICAL_SECTION lock;
};

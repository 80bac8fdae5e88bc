// What both model holders share: the definition's model bytes, the session made from them with
// the description of input 0 and output 0, the tensors bound to that session, and the
// re-entrant lock that serialises loading, unloading and runs. A holder adds only its check of
// the model's ports, what it takes from the definition's ".cfg" text, and how it fills the input.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ml/model_file.h"
#include "ml/ort_session.h"
#include "platform/win32.h"

class ModelHolderCore {
 public:
  // Why a new session's ports do not suit the model; empty when they do.
  using PortCheck = std::string (*)(const ml_ort::LoadedSession& made);
  // Takes the ".cfg" text (length bytes and a zero byte behind them), under the lock; why the
  // load fails after all, empty when it does not.
  using TextReader = std::function<std::string(const char* text, int64_t length)>;

  // environment: the holder kind's own, shared by every session that kind makes.
  ModelHolderCore(ml_ort::SharedEnvironment& environment, PortCheck checkPorts);
  // Unloads, lets whoever is still inside leave, then deletes the lock.
  ~ModelHolderCore();
  ModelHolderCore(const ModelHolderCore&) = delete;
  ModelHolderCore& operator=(const ModelHolderCore&) = delete;

  // Loads basePath + ".onnx" and basePath + ".cfg", both plain or both encrypted, replacing
  // what was loaded. False (and nothing loaded) on any failure, which is logged.
  bool Load(const wchar_t* basePath, bool loadEncrypted, const TextReader& readText);
  void Unload();
  // Makes the session from the kept model bytes and binds fresh, zeroed tensors to it; false
  // (logged) when it cannot be made or does not suit the model, and when one is there already.
  bool CreateSession();

  // The lock every step below needs held; Load, Unload and CreateSession take it themselves.
  CRITICAL_SECTION* Lock() { return &lock; }
  // Whether a session is there to run.
  bool Ready() const { return modelBytes && modelSize >= 1 && loaded.session; }
  // Ready() as it was last left by a load, an unload or a run, read without the lock: for work
  // that must not wait behind another thread's run, and that checks Ready() again under it.
  bool ReadySeen() const { return readySeen.load(std::memory_order_acquire); }
  // The bound buffers: InputCount() and OutputCount() floats.
  float* Input() { return tensors.inputBuffer.data(); }
  const float* Output() const { return tensors.outputBuffer.data(); }
  // Runs the session over the bound tensors, the output zeroed first. A runtime error is
  // logged and the session rebuilt from the kept bytes (fresh, zeroed tensors); false then.
  bool Run();

  // Observers; each takes the lock.
  bool IsLoaded();
  int32_t ModelSize();
  std::vector<int64_t> InputShape();
  std::vector<int64_t> OutputShape();
  int64_t InputCount();
  int64_t OutputCount();
  std::string InputName();
  std::string OutputName();

 private:
  ml_ort::SharedEnvironment& environment;
  const PortCheck checkPorts;
  std::unique_ptr<unsigned char, DefinitionContent::Free> modelBytes;
  int32_t modelSize = 0;
  ml_ort::LoadedSession loaded;  // session with its environment
  // Names, shapes and counts describe the last session made and outlive its unloading.
  std::string inputName;
  std::string outputName;
  std::vector<int64_t> inputShape;
  std::vector<int64_t> outputShape;
  int64_t inputCount = 0;
  int64_t outputCount = 0;
  ml_ort::BoundTensors tensors;
  std::atomic<bool> readySeen{false};
  CRITICAL_SECTION lock;
};

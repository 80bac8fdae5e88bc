// ONNX Runtime through its C++ wrapper over the version-20 API table. Every unit that uses the
// wrapper includes it through this header, so they all agree on ORT_API_MANUAL_INIT.
#pragma once
#ifndef ORT_API_MANUAL_INIT
#define ORT_API_MANUAL_INIT
#endif
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ml_ort {

constexpr uint32_t kApiVersion = 20;

// Points the wrapper at the runtime's version-20 table once; false when the runtime has none.
bool InitApi();

// One holder kind's environment. It is created on first use (a failure is retried on the next
// call) and shared with every session made in it, so the environment is released only after
// the last session, whatever the order of static destruction at exit.
class SharedEnvironment {
 public:
  // Throws Ort::Exception when the environment cannot be made.
  std::shared_ptr<Ort::Env> Get();

 private:
  std::mutex mutex;
  std::shared_ptr<Ort::Env> env;
};

// Name, shape and element count of one model input or output.
struct TensorPort {
  std::string name;
  std::vector<int64_t> shape;
  int64_t count = 0;
};

// A session with its environment and the description of input 0 and output 0.
struct LoadedSession {
  std::shared_ptr<Ort::Env> env;  // declared first: outlives the session
  std::unique_ptr<Ort::Session> session;
  TensorPort input;
  TensorPort output;
};

// Options of every session the holders make: one intra-op thread, no graph optimisation.
// Throws Ort::Exception when the runtime cannot make them.
Ort::SessionOptions MakeSessionOptions();

// What CreateModelSession gives: the session, or why there is none.
struct SessionResult {
  bool made = false;
  LoadedSession session;  // empty unless made
  std::string error;      // why not made

  explicit operator bool() const { return made; }
};

// Makes a session in env from the bytes and describes input 0 and output 0. Both must be float
// tensors of rank 1 to 8 whose dimensions, after a leading -1 is taken as 1, are all positive.
// Every runtime error comes back in the result; only exhausted memory throws.
SessionResult CreateModelSession(const std::shared_ptr<Ort::Env>& env, const Ort::SessionOptions& options,
                                 const void* bytes, size_t size);

// Input and output buffers with tensors over them, made once per session so that a run
// allocates nothing of its own.
struct BoundTensors {
  std::vector<float> inputBuffer;
  std::vector<float> outputBuffer;
  // Engaged only once bound: even an empty wrapper calls into the API table when destroyed.
  std::optional<Ort::MemoryInfo> memoryInfo;
  std::optional<Ort::Value> inputTensor;
  std::optional<Ort::Value> outputTensor;

  void Bind(const TensorPort& input, const TensorPort& output);
  void Reset();
};

}  // namespace ml_ort

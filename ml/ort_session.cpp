/*
 * Wraps ONNX Runtime for the holders. InitApi binds the wrapper to the version-20 table once, and
 * SharedEnvironment creates the environment lazily on top of it. CreateModelSession builds a
 * session from in-memory bytes, turns runtime exceptions into an error string, and uses
 * DescribePort to accept input 0 and output 0 only as bounded float tensors. BoundTensors owns the
 * float buffers and the tensors that view their storage, so the buffers must keep their size while
 * bound.
 */
#include "ml/ort_session.h"

#include <cstdio>

namespace ml_ort {

namespace {

constexpr size_t kMaxRank = 8;
// 1 GiB of floats: a larger tensor is no model of ours, and the bound keeps products exact.
constexpr int64_t kMaxElements = int64_t(1) << 28;

// For example, ("input", "is not a tensor") gives "input 0 is not a tensor".
std::string Describe(const char* what, const char* problem) { return std::string(what) + " 0 " + problem; }

// Fills port from the type information of one input or output; false with the reason.
bool DescribePort(const char* what, const Ort::TypeInfo& typeInfo, TensorPort& port, std::string& error) {
  if (!typeInfo || typeInfo.GetONNXType() != ONNX_TYPE_TENSOR) {
    error = Describe(what, "is not a tensor");
    return false;
  }
  auto tensorInfo = typeInfo.GetTensorTypeAndShapeInfo();
  if (tensorInfo.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    error = Describe(what, "is not a float tensor");
    return false;
  }
  const size_t rank = tensorInfo.GetDimensionsCount();
  if (rank < 1 || rank > kMaxRank) {
    char text[96];
    std::snprintf(text, sizeof(text), "has rank %zu, not 1 to %zu", rank, kMaxRank);
    error = Describe(what, text);
    return false;
  }
  std::vector<int64_t> shape = tensorInfo.GetShape();
  // Only a leading -1 is read as a batch of 1; a -1 or 0 anywhere else fails the check below.
  if (shape[0] == -1) shape[0] = 1;
  int64_t count = 1;
  for (int64_t d : shape) {
    // Dividing before multiplying keeps count at most 2^28. For example, {-1, 3, 224, 224} yields
    // 1, 3, 672 and then 150528, while a count of 2^20 met by d = 2^9 is refused because 2^28 /
    // 2^9 = 2^19.
    if (d < 1 || d > kMaxElements || count > kMaxElements / d) {
      error = Describe(what, d < 1 ? "has a dimension that is not fixed and positive" : "is too large");
      return false;
    }
    count *= d;
  }
  port.shape = std::move(shape);
  port.count = count;
  return true;
}

}  // namespace

bool InitApi() {
  // The static is initialised once and in a thread-safe way; a missing table is cached too, so
  // later calls return false without asking the runtime again.
  static const OrtApi* const api = [] {
    const OrtApiBase* base = OrtGetApiBase();
    const OrtApi* table = base ? base->GetApi(kApiVersion) : nullptr;
    if (table) Ort::InitApi(table);
    return table;
  }();
  return api != nullptr;
}

std::shared_ptr<Ort::Env> SharedEnvironment::Get() {
  std::lock_guard<std::mutex> guard(mutex);
  if (!env) {
    if (!InitApi()) throw Ort::Exception("ONNX Runtime does not provide API version 20", ORT_FAIL);
    // Env's constructor also declares the C++ projection.
    env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "Default");
  }
  // Sessions hold their own copy of this pointer, which keeps the environment alive for as long as
  // they exist.
  return env;
}

Ort::SessionOptions MakeSessionOptions() {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
  return options;
}

SessionResult CreateModelSession(const std::shared_ptr<Ort::Env>& env, const Ort::SessionOptions& options,
                                 const void* bytes, size_t size) {
  SessionResult result;
  LoadedSession made;
  // The environment is set before the session is made, so every LoadedSession that carries a
  // session also carries its environment.
  made.env = env;
  try {
    made.session = std::make_unique<Ort::Session>(*env, bytes, size, options);
    // An early return drops made, and with it the session; result.made stays false.
    if (made.session->GetInputCount() < 1 || made.session->GetOutputCount() < 1) {
      result.error = "the model has no input or no output";
      return result;
    }
    Ort::AllocatorWithDefaultOptions allocator;
    // The name is copied into a std::string before the allocator-owned buffer is freed at the end
    // of the statement.
    made.input.name = made.session->GetInputNameAllocated(0, allocator).get();
    if (!DescribePort("input", made.session->GetInputTypeInfo(0), made.input, result.error)) return result;
    made.output.name = made.session->GetOutputNameAllocated(0, allocator).get();
    if (!DescribePort("output", made.session->GetOutputTypeInfo(0), made.output, result.error)) return result;
  } catch (const Ort::Exception& e) {
    result.error = e.what();
    return result;
  }
  result.made = true;
  result.session = std::move(made);
  return result;
}

void BoundTensors::Bind(const TensorPort& input, const TensorPort& output) {
  Reset();
  // The buffers are sized and zeroed before the tensors are created over them, so each tensor
  // points at the final storage.
  inputBuffer.assign(static_cast<size_t>(input.count), 0.0f);
  outputBuffer.assign(static_cast<size_t>(output.count), 0.0f);
  memoryInfo.emplace(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
  inputTensor.emplace(Ort::Value::CreateTensor<float>(*memoryInfo, inputBuffer.data(), inputBuffer.size(),
                                                      input.shape.data(), input.shape.size()));
  outputTensor.emplace(Ort::Value::CreateTensor<float>(*memoryInfo, outputBuffer.data(), outputBuffer.size(),
                                                       output.shape.data(), output.shape.size()));
}

void BoundTensors::Reset() {
  // The tensors are released before the memory info and the buffers they refer to.
  inputTensor.reset();
  outputTensor.reset();
  memoryInfo.reset();
  // Swapping with an empty vector releases the capacity, not just the elements.
  std::vector<float>().swap(inputBuffer);
  std::vector<float>().swap(outputBuffer);
}

}  // namespace ml_ort

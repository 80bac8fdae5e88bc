// Holder evaluations against a bare Ort::Session::Run on the same model and input, and the
// time of one LoadModel.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ml/ort_session.h"
#include "ml/script_model.h"
#include "ml/static_model.h"
#include "platform/text.h"

namespace {

// Builds paths under the directory given by OSTRIK_ML_BENCH_MODELS. Base gives the holders a wide
// name without an extension, such as "static", while RawSession opens "static.onnx" itself.
std::string Path(const char* name) { return std::string(OSTRIK_ML_BENCH_MODELS) + "/" + name; }
std::wstring Base(const char* name) { return platform::ToWide(Path(name)); }

// Reads the whole file as bytes. A missing file gives an empty vector.
std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<float> Features() {
  // The fixed seed gives every benchmark and every run the same features, drawn with mean 0 and
  // deviation 4.
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 4.0f);
  std::vector<float> x(kStaticModelFeatureCount);
  for (float& v : x) v = d(rng);
  return x;
}

// Two different 4096-byte scripts: evaluations alternate between them, so that every run
// re-encodes most columns as it would for a stream of different files.
std::string Script(int variant) {
  std::string s;
  const char* line = variant ? "function q(a,b){return a.split('').reverse().join('')+B64(b);}\n"
                             : "var payload = unescape('%u9090%u9090'); Document.Write(String.fromCharCode(0x3C));\r\n";
  while (s.size() < 4096 + 80) s += line;
  return s.substr(variant * 37, 4096);
}

// The same session setup as the holders, driven directly.
struct RawSession {
  // These start as null placeholders that the constructor fills. The tensors wrap input and output
  // in place, so writing input changes what Run sees, and neither vector may be resized
  // afterwards.
  Ort::Env env{nullptr};
  std::unique_ptr<Ort::Session> session;
  std::vector<float> input, output;
  std::vector<int64_t> inputShape, outputShape;
  Ort::MemoryInfo memoryInfo{nullptr};
  Ort::Value inputTensor{nullptr}, outputTensor{nullptr};
  std::string inputName, outputName;

  explicit RawSession(const char* model) {
    // The API is initialised before any Ort object is made.
    ml_ort::InitApi();
    env = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "Default");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
    std::vector<char> bytes = ReadFile(Path(model));
    session = std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    inputName = session->GetInputNameAllocated(0, allocator).get();
    outputName = session->GetOutputNameAllocated(0, allocator).get();
    inputShape = session->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    outputShape = session->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    // The first dimension is set to 1 before the products are taken, so a symbolic -1 there cannot
    // wrap the element count. For example, {-1, 256} becomes {1, 256}, which is 256 floats.
    inputShape[0] = outputShape[0] = 1;
    size_t in = 1, out = 1;
    for (int64_t d : inputShape) in *= static_cast<size_t>(d);
    for (int64_t d : outputShape) out *= static_cast<size_t>(d);
    input.assign(in, 0.0f);
    output.assign(out, 0.0f);
    memoryInfo = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    inputTensor = Ort::Value::CreateTensor<float>(memoryInfo, input.data(), input.size(), inputShape.data(), inputShape.size());
    outputTensor = Ort::Value::CreateTensor<float>(memoryInfo, output.data(), output.size(), outputShape.data(), outputShape.size());
  }
  // Runs on the bound tensors, so the result lands in output. Returns output's last value.
  float Run() {
    const char* in[] = {inputName.c_str()};
    const char* out[] = {outputName.c_str()};
    session->Run(Ort::RunOptions{nullptr}, in, &inputTensor, 1, out, &outputTensor, 1);
    return output.back();
  }
};

void StaticRawRun(benchmark::State& state) {
  RawSession raw("static.onnx");
  const std::vector<float> x = Features();
  // The features are copied once, so the loop times Run alone on unchanged input.
  std::memcpy(raw.input.data(), x.data(), x.size() * sizeof(float));
  for (auto _ : state) benchmark::DoNotOptimize(raw.Run());
  state.SetItemsProcessed(state.iterations());
}

void StaticHolderEvaluate(benchmark::State& state) {
  MLStaticModel model;
  if (!model.LoadModel(Base("static").c_str(), false)) {
    state.SkipWithError("static definition did not load");
    return;
  }
  const std::vector<float> x = Features();
  std::vector<float> work(x.size());
  for (auto _ : state) {
    std::memcpy(work.data(), x.data(), x.size() * sizeof(float));  // Evaluate standardises in place
    benchmark::DoNotOptimize(model.Evaluate(work.data(), kStaticModelFeatureCount));
  }
  state.SetItemsProcessed(state.iterations());
}

void ScriptRawRun(benchmark::State& state) {
  RawSession raw("script.onnx");
  std::vector<signed char> alphabet;
  std::ifstream in(Path("alphabet.txt"), std::ios::binary);
  for (char c; in.get(c);) alphabet.push_back(static_cast<signed char>(c));
  AlphabetIndex index;
  index.Build(alphabet);
  const std::string text = Script(0);
  std::vector<ScriptColumn> columns(kScriptColumns);
  // One text is encoded into the input tensor before the loop, so only the session run is timed.
  EncodeScriptText(index, text.data(), static_cast<int32_t>(text.size()), raw.input.data(), columns.data());
  for (auto _ : state) benchmark::DoNotOptimize(raw.Run());
  state.SetItemsProcessed(state.iterations());
}

// The holder's own work on a text, without the run: rewriting the matrix from the last text.
void ScriptEncodeOnly(benchmark::State& state) {
  std::vector<signed char> alphabet;
  std::ifstream in(Path("alphabet.txt"), std::ios::binary);
  for (char c; in.get(c);) alphabet.push_back(static_cast<signed char>(c));
  AlphabetIndex index;
  index.Build(alphabet);
  // Has one more row than the alphabet has characters, times kScriptColumns.
  std::vector<float> matrix((alphabet.size() + 1) * kScriptColumns, 0.0f);
  std::vector<ScriptColumn> columns(kScriptColumns);
  const std::string texts[2] = {Script(0), Script(1)};
  size_t n = 0;
  for (auto _ : state) {
    // n++ & 1 gives 0, 1, 0, 1 and so on, so each encode follows the other text.
    const std::string& text = texts[n++ & 1];
    EncodeScriptText(index, text.data(), static_cast<int32_t>(text.size()), matrix.data(), columns.data());
    // Keeps the writes to matrix from being removed as unused.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void StaticStandardizeOnly(benchmark::State& state) {
  FeatureScaler scaler;
  // The scaler text is the count, then that many 0.5 values, then that many 3 values. For a count
  // of 2 it would read "2 0.5 0.5 3 3".
  std::string text = std::to_string(kStaticModelFeatureCount);
  for (int i = 0; i < kStaticModelFeatureCount; ++i) text += " 0.5";
  for (int i = 0; i < kStaticModelFeatureCount; ++i) text += " 3";
  scaler.Parse(text.c_str());
  const std::vector<float> x = Features();
  std::vector<float> work(x.size());
  for (auto _ : state) {
    // Restores the input on each iteration, because Standardize rewrites it.
    std::memcpy(work.data(), x.data(), x.size() * sizeof(float));
    scaler.Standardize(work.data(), kStaticModelFeatureCount);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void ScriptHolderEvaluate(benchmark::State& state) {
  MLScriptModel model;
  if (!model.LoadModel(Base("script").c_str(), false)) {
    state.SkipWithError("script definition did not load");
    return;
  }
  const std::string texts[2] = {Script(0), Script(1)};
  size_t n = 0;
  for (auto _ : state) {
    // Alternates the two texts as ScriptEncodeOnly does, so each timed call covers encoding as
    // well as the run.
    const std::string& text = texts[n++ & 1];
    float score = 0;
    benchmark::DoNotOptimize(model.Evaluate(text.data(), static_cast<int32_t>(text.size()), score));
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Holder>
void LoadDefinition(benchmark::State& state, const char* name, bool encrypted) {
  Holder model;
  for (auto _ : state) {
    if (!model.LoadModel(Base(name).c_str(), encrypted)) {
      state.SkipWithError("definition did not load");
      return;
    }
  }
}

void LoadStatic(benchmark::State& state, const char* name, bool encrypted) {
  LoadDefinition<MLStaticModel>(state, name, encrypted);
}
void LoadScript(benchmark::State& state, const char* name, bool encrypted) {
  LoadDefinition<MLScriptModel>(state, name, encrypted);
}

}  // namespace

BENCHMARK(StaticRawRun);
BENCHMARK(StaticHolderEvaluate);
BENCHMARK(StaticStandardizeOnly);
BENCHMARK(ScriptRawRun);
BENCHMARK(ScriptHolderEvaluate);
BENCHMARK(ScriptEncodeOnly);
// Load times are shown in milliseconds. The encrypted cases name the "_enc" definitions and pass
// true.
BENCHMARK_CAPTURE(LoadStatic, StaticPlain, "static", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadStatic, StaticEncrypted, "static_enc", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadScript, ScriptPlain, "script", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadScript, ScriptEncrypted, "script_enc", true)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
